// The decoder is called from every worker thread at once, first uses included: its lazily built
// lookup tables and libprotobuf's descriptors must come up race-free (checked under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/decoder.hpp"

namespace {

namespace kp = korb_common::proto;

TEST(DecoderConcurrency, FirstUseFromManyThreads) {
    kp::MigrateVeRequest migrate;
    migrate.mutable_ve()->set_uuid("u");
    migrate.set_port(5);
    migrate.set_name("");
    const std::string migrate_bytes = kp::encode(migrate);
    const std::string stop_bytes = "\x0A\x03\x0A\x01v\x10\x01";

    std::atomic<bool> go{false};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                bool ok;
                if ((t + i) % 2 == 0) {
                    auto r = kp::decode<kp::MigrateVeRequest>(migrate_bytes);
                    ok = r && r->port() == 5 && r->has_name() && r->ve().uuid() == "u";
                } else {
                    kp::StopVeRequest m;
                    ok = kp::decode_into(stop_bytes, m) && m.force() && m.ve().uuid() == "v";
                }
                good += ok;
            }
        });
    }
    go = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace
