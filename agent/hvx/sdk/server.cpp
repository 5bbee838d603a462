/*
 * Carries out the server operations that need more than starting one job: the remote log-in with
 * its key file, the guest OS lookup, and registering and unregistering the event callback. For a
 * log-in, the home directory comes from the override or the user database, the key file below it
 * is read as text, and that text goes into the job. For events, the processor's address is the
 * user data, and unregistering must present the same address that was registered. The override is
 * process-wide and is read and written under its mutex.
 */
#include "agent/hvx/sdk/server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "agent/hvx/binding/text.hpp"
#include "agent/hvx/failure.hpp"
#include "agent/hvx/log_target.hpp"
#include "agent/hvx/sdk/event.hpp"
#include "agent/hvx/sdk/oses_matrix.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::sdk {

namespace {

// The home directory that tests put in the place of the process user's own.
std::mutex g_key_home_mutex;
std::optional<std::string> g_key_home;

// Returns a copy, so the lock is not held while the key file is read.
std::optional<std::string> key_home_override() {
    std::lock_guard lock(g_key_home_mutex);
    return g_key_home;
}

// Every key failure ends in this one error; what went wrong is told only by the log line written
// before it.
korb::Unexpected<Error> key_unreadable() {
    return korb::unexpected(Error::result(kSshKeyUnreadable));
}

// The whole file as UTF-8 text, or the reason it cannot be had.
korb::Expected<std::string, std::string> read_text_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return korb::unexpected(std::generic_category().message(errno));
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any byte was read, so nothing is lost by trying again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return korb::unexpected(std::generic_category().message(err));
        }
        // Only 0 means the end of the file; a short read does not. A 5000-byte file may arrive as
        // 4096, then 904, then 0.
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Tested on the whole text, since a multi-byte character may be split between two chunks.
    if (!binding::is_valid_utf8(text)) {
        return korb::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

}  // namespace

std::string ssh_public_key_path(std::string_view home) {
    std::string path(home);
    // "/root" and "/root/" both give "/root/.qz/keys/id_rsa.pub"; an empty home gives a path from
    // the root. The empty test must come first, as back() on an empty string is undefined.
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += ".qz/keys/id_rsa.pub";
    return path;
}

void set_ssh_key_home_for_testing(std::optional<std::string> home) {
    std::lock_guard lock(g_key_home_mutex);
    g_key_home = std::move(home);
}

korb::Expected<std::string, Error> load_ssh_public_key() {
    if (auto home = key_home_override()) {
        return read_ssh_public_key(*home);
    }
    const uid_t uid = ::getuid();
    // getpwuid_r with a buffer that grows: user databases served by NSS modules may need
    // more than the suggested size.
    std::vector<char> buffer(16384);
    // The strings of this entry live in `buffer`, so the buffer must outlast the use of pw_dir
    // below.
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // The size doubles from 16384 up to 1048576. If even that is too small, the loop ends with
    // ERANGE still in rc and the test below reports it.
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A user without an entry gives rc 0 and a null `found`, so both are tested.
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) {
        KORB_ERROR(kSdkLogTarget, "Failed to get user info for uid {}", static_cast<unsigned>(uid));
        return key_unreadable();
    }
    return read_ssh_public_key(entry.pw_dir);
}

korb::Expected<std::string, Error> read_ssh_public_key(std::string_view home) {
    if (!binding::is_valid_utf8(home)) {
        KORB_ERROR(kSdkLogTarget, "Failed to convert home directory to UTF-8: {}",
                   "invalid utf-8 sequence in the home directory's path");
        return key_unreadable();
    }
    const std::string path = ssh_public_key_path(home);
    auto read = read_text_file(path);
    if (!read) {
        KORB_WARN(kSdkLogTarget, "Failed to read SSH public key from \"{}\": {}",
                  log::escaped(path), read.error());
        return key_unreadable();
    }
    std::string text = std::move(*read);
    return text;
}

job::JobFuture<LoginResponse> Server::login_remote(std::string_view user, std::string_view host,
                                                   std::uint32_t port) const {
    std::string key;
    if (auto loaded = load_ssh_public_key()) {
        key = std::move(*loaded);
    } else {
        KORB_ERROR(kSdkLogTarget, "Failed to load SSH public key: {}", loaded.error().debug());
    }
    // The SDK takes the host before the user, the reverse of this method's parameters. Both are
    // string views, so a swap would still compile.
    return job::JobFuture<LoginResponse>(job::start_job<ep::HvxSrv_LoginEx>(
        handle, host, user, std::string_view(key), static_cast<const char*>(nullptr), port,
        std::uint32_t{0}, std::uint32_t{HVX_LOGIN_SECURITY_DEFAULT},
        std::uint32_t{HVX_LOGIN_EX_FLAGS}));
}

korb::Expected<std::vector<GuestOsSupportInfo>, Error> Server::get_supported_os_list() const {
    return read_supported_os_list(handle);
}

korb::Expected<std::uint32_t, Error> Server::get_os_distro_id(std::string_view distro_name) const {
    auto catalogue = get_supported_os_list();
    if (!catalogue) {
        // A failed read keeps its own error and is not turned into the `InvalidParameter` of an
        // unknown name.
        return korb::unexpected(catalogue.error());
    }
    return find_os_distro_id(*catalogue, distro_name);
}

namespace detail {

// Takes no ownership of `user_data`: after a failure the caller still holds the processor and
// frees it.
korb::Expected<void, Error> register_event_handler(const Server& server, void* user_data) {
    KORB_DEBUG("korb_agent::hvx::sdk", "Register event processor {:#x} {:#x}",
               reinterpret_cast<std::uintptr_t>(&event_handler),
               reinterpret_cast<std::uintptr_t>(user_data));
    if (const HvxResult rc =
            binding::HVX_SDK->HvxSrv_RegEventHandler(server.raw(), &event_handler, user_data);
        rc != 0) {
        const Error error = Error::result(rc);
        log_call_failed("HvxSrv_RegEventHandler", error);
        return korb::unexpected(error);
    }
    return {};
}

}  // namespace detail

korb::Expected<void, Error> Server::unregister_event_processor(
    std::unique_ptr<EventProcessor> processor) const {
    // Taken through the base class pointer, as at registration, so the address matches even where
    // the base does not sit at the start of the derived object.
    void* const user_data = processor.get();
    KORB_DEBUG(kSdkLogTarget, "Unregister event processor {:#x} {:#x}",
               reinterpret_cast<std::uintptr_t>(&event_handler),
               reinterpret_cast<std::uintptr_t>(user_data));
    if (const HvxResult rc =
            binding::HVX_SDK->HvxSrv_UnregEventHandler(raw(), &event_handler, user_data);
        rc != 0) {
        const Error error = Error::result(rc);
        log_call_failed("HvxSrv_UnregEventHandler", error);
        // The SDK may still call back with this address: the processor stays for good.
        (void)processor.release();
        return korb::unexpected(error);
    }
    // The processor is freed on return from here, after the SDK has accepted the call. Freeing it
    // earlier would leave a registered callback with a dangling address.
    return {};
}

}  // namespace korb_agent::hvx::sdk
