// The agent's process entry: everything happens in async_main.
#include "agent/app/async_main.hpp"
#include "agent/app/process.hpp"

int main() {
    return korb_agent::app::run_process(&korb_agent::app::async_main);
}
