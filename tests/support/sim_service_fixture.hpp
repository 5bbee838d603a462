// SimServiceTest: a Service on the simulated host in this process (SimTaskTest), with the test
// standing in for the notification task: its server object is logged in, every command it sends
// is recorded and answered at once, and its task updates are read from the state channel.
//
//     class CreateVmTest : public korb_test::SimServiceTest {};
//     ... run a flow on *service_, then task_updates() and commands() ...
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/hvx/notifications/state_update.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/sim_host_fixture.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test {

// What the stand-in for the notification task does with a command: answer it, drop its reply
// sender, or keep it unanswered.
enum class StandInAnswer { Reply, Drop, Ignore };

// The commands the stand-in has received, and how it answers the next ones.
struct CommandLog {
    std::mutex mutex;
    std::vector<korb_agent::hvx::notifications::NotificationCommandKind> kinds;
    StandInAnswer answer = StandInAnswer::Reply;
    std::vector<korb_agent::hvx::notifications::NotificationCommand> ignored;
};

inline boost::asio::awaitable<void> answer_commands(
    korb_agent::hvx::notifications::CommandReceiver commands, std::shared_ptr<CommandLog> log) {
    while (auto command = co_await commands.recv()) {
        std::lock_guard lock(log->mutex);
        log->kinds.push_back(command->kind);
        switch (log->answer) {
            case StandInAnswer::Reply:
                (void)std::move(command->reply).send(korb_agent::hvx::notifications::CommandDone{});
                break;
            case StandInAnswer::Drop:
                break;
            case StandInAnswer::Ignore:
                log->ignored.push_back(std::move(*command));
                break;
        }
    }
}

class SimServiceTest : public SimTaskTest {
  protected:
    using TaskStateUpdate = korb_agent::hvx::notifications::TaskStateUpdate;
    using CommandKind = korb_agent::hvx::notifications::NotificationCommandKind;

    void SetUp() override {
        SimTaskTest::SetUp();
        namespace hvx = korb_agent::hvx;
        auto [state_tx, state_rx] = hvx::notifications::state_update_channel();
        state_rx_.emplace(std::move(state_rx));
        auto [service, starter] =
            hvx::service::Service::create(*hvx::sdk::API, std::move(state_tx));
        service_.emplace(std::move(service));
        // The notification task would log in on this server object; the stand-in does not.
        auto login = run_task(service_->server().login_local().wait());
        ASSERT_TRUE(login) << login.error().debug();
        commands_ = std::make_shared<CommandLog>();
        stand_in_ = korb_agent::runtime::spawn(
            "stand-in",
            answer_commands(std::move(starter).take_command_receiver_for_testing(), commands_));
    }

    void TearDown() override {
        namespace service = korb_agent::hvx::service;
        service::set_notification_reply_timeout_for_testing(service::kNotificationReplyTimeout);
        service_.reset();  // the last sender: the stand-in ends
        (void)block_on(stand_in_.join());
        commands_.reset();
        state_rx_.reset();
        if (home_) {
            korb_agent::hvx::sdk::set_ssh_key_home_for_testing(std::nullopt);
            home_.reset();
        }
        SimTaskTest::TearDown();
    }

    // A home directory of the test's own holding `key` as the agent's public key, which a
    // migration's remote log-in offers.
    void use_key_home(const std::string& key) {
        home_.emplace(key);
        korb_agent::hvx::sdk::set_ssh_key_home_for_testing(home_->path());
    }

    // The task updates sent since the last call, in order.
    std::vector<TaskStateUpdate> task_updates() {
        std::vector<TaskStateUpdate> out;
        while (auto update = state_rx_->try_recv()) {
            if (auto* t = std::get_if<TaskStateUpdate>(&*update)) {
                out.push_back(std::move(*t));
            }
        }
        return out;
    }

    // The commands answered since the last `take_commands`, in order.
    std::vector<CommandKind> commands() {
        std::lock_guard lock(commands_->mutex);
        return commands_->kinds;
    }
    std::vector<CommandKind> take_commands() {
        std::lock_guard lock(commands_->mutex);
        return std::exchange(commands_->kinds, {});
    }

    std::optional<korb_agent::hvx::notifications::StateUpdateReceiver> state_rx_;
    std::optional<korb_agent::hvx::service::Service> service_;
    std::shared_ptr<CommandLog> commands_;
    korb_agent::runtime::JoinHandle<void> stand_in_;
    std::optional<KeyHome> home_;
};

}  // namespace korb_test
