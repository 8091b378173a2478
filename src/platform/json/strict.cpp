#include "platform/json/strict.hpp"

#include "platform/utf8.hpp"

namespace vostrel_core::json {

json::Refusal DuplicateRejectingVisitor::begin_object() {
    open_.emplace_back();
    return {};
}

json::Refusal DuplicateRejectingVisitor::on_key(std::string_view key) {
    if (!open_.back().emplace(key).second) return "duplicate JSON object member " + utf8::quote(key);
    return {};
}

json::Refusal DuplicateRejectingVisitor::end_object() {
    open_.pop_back();
    return {};
}

Status reject_duplicate_json_members(std::string_view text) {
    json::Reader reader(text);
    DuplicateRejectingVisitor visitor;
    Status st = reader.visit(visitor);
    if (st) st = reader.end();
    return std::move(st).context("invalid JSON");
}

}  // namespace vostrel_core::json
