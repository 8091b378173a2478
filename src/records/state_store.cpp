#include "records/state_store.hpp"

namespace vostrel_core::records {

Result<std::string> publish_record_state(const store::WorkspaceStore& store, const JsonlRecordStateBundle& bundle) {
    for (const auto& page : bundle.pages()) {
        std::string bytes = TRY(page.to_json());
        TRY(store.publish_object(store::kRecordPages, page.page_id, bytes));
    }
    std::string bytes = TRY(bundle.state().to_json());
    TRY(store.publish_object(store::kRecordStates, bundle.state().record_state_id, bytes));
    return bundle.state().record_state_id;
}

Result<JsonlRecordStateBundle> load_record_state(const store::WorkspaceStore& store, std::string_view identity) {
    JsonlRecordState state = TRY(store.load_object<JsonlRecordState>(
        store::kRecordStates, identity, [](std::string_view text) { return JsonlRecordState::from_json(text); },
        [](const JsonlRecordState& s) -> std::string_view { return s.record_state_id; },
        "record state identity does not match its filename"));
    std::vector<JsonlRecordPage> pages;
    for (const auto& page_id : state.page_ids)
        pages.push_back(TRY(store.load_object<JsonlRecordPage>(
            store::kRecordPages, page_id, [](std::string_view text) { return JsonlRecordPage::from_json(text); },
            [](const JsonlRecordPage& p) -> std::string_view { return p.page_id; },
            "record page identity does not match its filename")));
    return JsonlRecordStateBundle::create(std::move(state), std::move(pages));
}

}  // namespace vostrel_core::records
