// Grows the history of an initialised keyed JSONL workspace by N revisions
// of HEAD's record state, each the child of the last, and moves HEAD to the
// newest; workspace_jsonl_bench.py then times status and log on it.
// Usage: workspace_history_bench STATE N
#include <cstdio>
#include <string>

#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/session.hpp"

using namespace vostrel_core;

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: workspace_history_bench STATE N\n"), 2;
    auto fail = [](const Error& e) { return std::fprintf(stderr, "%s\n", e.render().c_str()), 1; };
    workspace::Session session(argv[1]);
    auto store = session.store();
    if (!store) return fail(store.error());
    auto refs = (*store)->load_refs();
    if (!refs) return fail(refs.error());
    auto head = (*store)->load_revision(refs->head);
    if (!head) return fail(head.error());
    std::string parent = head->revision_id;
    const long count = std::stol(argv[2]);
    for (long i = 0; i < count; ++i) {
        auto provenance =
            store::RevisionProvenance::create("agent", std::nullopt, "0.9.0", "bench " + std::to_string(i));
        auto revision = store::DatasetRevision::create_record_with_lineage(
            parent, store::state_id(*head), head->dataset_content_id, std::nullopt, *provenance, std::nullopt,
            std::to_string(i + 1));
        if (!revision) return fail(revision.error());
        if (auto st = (*store)->publish_revision(*revision); !st) return fail(st.error());
        parent = revision->revision_id;
    }
    if (auto st = (*store)->compare_and_swap_head(refs->head, parent); !st) return fail(st.error());
    std::printf("%ld revisions added, HEAD %s\n", count, parent.c_str());
    return 0;
}
