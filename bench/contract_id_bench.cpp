// In-process cost of the pieces behind every contract command: the
// catalogue, the eleven schema documents, and the contract identity.
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/catalog.hpp"
#include "agent/contract.hpp"
#include "agent/skill.hpp"

namespace {

// Times four in-process calls by running each 200 times and keeping the fastest, in microseconds,
// which filters out runs disturbed by other work. The first run counts like the others, so a
// result cached inside a call would show as its cached cost. The payload is built once, untimed,
// for its size.
template <class F>
double best_us(int runs, F&& f) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (took < best) best = took;
    }
    return best;
}

}  // namespace

int main() {
    using namespace vostrel_core;
    // Adding up the result sizes gives every timed call a visible use, and the exit status is 0
    // when the sum is not zero.
    std::size_t sink = 0;
    const int runs = 200;
    std::printf("command_catalog          %8.1f us\n", best_us(runs, [&] { sink += agent::command_catalog().size(); }));
    std::printf("schema documents         %8.1f us\n",
                best_us(runs, [&] { sink += agent::artifact_schema_documents().size(); }));
    std::printf("agent_contract_id        %8.1f us\n",
                best_us(runs, [&] { sink += agent::agent_contract_id().size(); }));
    std::printf("render_agent_skill       %8.1f us\n",
                best_us(runs, [&] { sink += agent::render_agent_skill().size(); }));
    const std::string payload =
        json::to_compact(agent::agent_contract_payload(agent::command_catalog(), agent::artifact_schema_documents()));
    std::printf("payload                  %8zu bytes\n", payload.size());
    return sink == 0;
}
