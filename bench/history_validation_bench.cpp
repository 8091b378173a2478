// Times what every command that starts from HEAD does first: HEAD loaded and
// its history proven (Session::head), in a fresh session each run, beside the
// full walk from HEAD to the root that a proof without any hint makes.
// status_history_bench.py runs it on the workspace it built.
// Usage: history_validation_bench STATE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "workspace/identity.hpp"
#include "workspace/session.hpp"

using namespace vostrel_core;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double milliseconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: history_validation_bench STATE [RUNS]\n"), 2;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 9;
    bool failed = false;
    auto fail = [&](const Error& e) {
        std::fprintf(stderr, "%s\n", e.render().c_str());
        failed = true;
    };
    std::vector<double> proven, walked;
    for (int i = 0; i < runs && !failed; ++i) {
        proven.push_back(milliseconds([&] {
            workspace::Session session(argv[1]);
            if (auto head = session.head(); !head) fail(head.error());
        }));
    }
    for (int i = 0; i < runs && !failed; ++i) {
        workspace::Session session(argv[1]);
        auto store = session.store();
        if (!store) return fail(store.error()), 1;
        const workspace::WorkspaceConfig& config = (*session.workspace(workspace::DatasetCheck::off))->config;
        auto refs = (*store)->load_refs();
        if (!refs) return fail(refs.error()), 1;
        walked.push_back(milliseconds([&] {
            auto head = (*store)->load_revision(refs->head);
            if (!head) return fail(head.error());
            if (auto st = workspace::validate_workspace_identity(**store, config, *head); !st) fail(st.error());
        }));
    }
    if (failed) return 1;
    std::printf("HEAD proven (as a command does): first %.3f ms, median %.3f ms of %d\n", proven.front(),
                median(proven), runs);
    std::printf("full walk from HEAD to the root: median %.3f ms of %d\n", median(walked), runs);
    return 0;
}
