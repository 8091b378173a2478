/*
 * Walks a JSON text and refuses it at the first name repeated within one object. The visitor's
 * open_ acts as a stack, pushed and popped at object bounds, and on_key tests only its top. The
 * repeated name outlives the walk in duplicate_, from which the bare message is rebuilt.
 */
#include "platform/json/strict.hpp"

#include "platform/utf8.hpp"

namespace vostrel_core::json {

namespace {

std::string duplicate_member_message(std::string_view key) {
    return "duplicate JSON object member " + utf8::quote(key);
}

}  // namespace

json::Refusal DuplicateRejectingVisitor::begin_object() {
    open_.emplace_back();
    return {};
}

json::Refusal DuplicateRejectingVisitor::on_key(std::string_view key) {
    // {"a": {"a": 1}} passes, since the inner object has its own set.
    if (!open_.back().emplace(key).second) {
        duplicate_.emplace(key);
        return duplicate_member_message(key);
    }
    return {};
}

json::Refusal DuplicateRejectingVisitor::end_object() {
    open_.pop_back();
    return {};
}

Status reject_duplicate_json_members(std::string_view text, DuplicateReport report) {
    json::Reader reader(text);
    DuplicateRejectingVisitor visitor;
    Status st = reader.visit(visitor);
    if (st) st = reader.end();
    if (!st && report == DuplicateReport::bare && visitor.duplicate())
        return make_error(duplicate_member_message(*visitor.duplicate()));
    return std::move(st).context("invalid JSON");
}

}  // namespace vostrel_core::json
