/*
 * Reads and writes the tagged unions of the task tree and derives a task's canonical text and
 * intent id. Reading a union takes two passes over the same object, one to find the tag and one to
 * fill the variant it names. Writing puts the tag first and then follows the variant's field
 * table. The id is a hash of the compact text, so a change in what is written, or in its order,
 * changes the ids of existing tasks.
 */
#include "run_dsl/ast.hpp"

#include "core/identity.hpp"

namespace vostrel_core::run_dsl {

namespace {

// Writes the members of a variant's table inside an already open object.
template <class T>
void write_members(json::Writer& w, const T& v) {
    static constexpr auto table = T::json_fields();
    for (const auto& f : table) {
        w.key(f.name);
        f.write(w, v);
    }
}

template <class Union>
void write_tagged(json::Writer& w, std::string_view tag, std::span<const std::string_view> names, const Union& v) {
    w.begin_object();
    w.key(tag);
    // The variant's index picks the name, so both lists need the same order: index 3 of the step
    // union is CastStep and names[3] is "cast".
    w.string(names[v.index()]);
    std::visit([&](const auto& alternative) { write_members(w, alternative); }, v);
    w.end_object();
}

// Turns a run-time index into a compile-time one by recursion: for index 2 the calls with I = 0
// and I = 1 pass it on, and I = 2 builds the default alternative there. The last alternative is
// built without a test, so the index must be in range.
template <class Union, std::size_t I = 0>
Union make_alternative(std::size_t index) {
    if constexpr (I + 1 < std::variant_size_v<Union>)
        if (index != I) return make_alternative<Union, I + 1>(index);
    return Union(std::in_place_index<I>);
}

// An internally tagged object: the object is taken whole (the tag may come
// last), its tag found and checked, then its other members read as the
// chosen variant, members the variant does not declare skipped.
template <class Union>
Status read_tagged(json::Reader& r, Union& out, std::string_view tag, std::string_view union_name,
                   std::span<const std::string_view> names, std::string (*unknown_variant)(std::string_view)) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '{') return r.invalid_type("internally tagged enum " + std::string(union_name));
    std::size_t start = r.index();
    // Moves the outer reader past the whole object, so it is already in place for what follows
    // while the two inner readers work on the slice.
    TRY(r.skip_value());
    std::string_view object = r.text().substr(start, r.index() - start);

    std::optional<std::size_t> chosen;
    {
        json::Reader scan(object);
        TRY(scan.enter());
        scan.eat();
        Status body = [&]() -> Status {
            bool first = true;
            std::string scratch;
            std::string_view key;
            bool seen = false;
            // The scan runs to the end of the object even after the tag is found, so a second tag
            // is caught.
            while (TRY(scan.next_key(first, scratch, key))) {
                bool is_tag = key == tag;
                TRY(scan.object_colon());
                if (!is_tag) {
                    TRY(scan.skip_value());
                    continue;
                }
                if (seen) return scan.custom("duplicate field `" + std::string(tag) + "`");
                seen = true;
                auto q = scan.peek_nonspace();
                if (!q) return scan.peek_error("EOF while parsing a value");
                if (*q != '"') return scan.invalid_type("variant identifier");
                scan.eat();
                std::string name_scratch;
                std::string_view name = TRY(scan.parse_string(name_scratch));
                chosen = json::find_name(names, name);
                // An unknown name ends the scan at once, ahead of a duplicate tag further on.
                if (!chosen) return scan.custom(unknown_variant(name));
            }
            if (!seen) return scan.custom("missing field `" + std::string(tag) + "`");
            return {};
        }();
        if (!body) return scan.fix(std::move(body).error());
    }

    // chosen is set here, because a missing tag has already returned an error. The old content of
    // out is replaced by a default alternative before its members are read.
    out = make_alternative<Union>(*chosen);
    return std::visit(
        [&](auto& alternative) -> Status {
            using T = std::decay_t<decltype(alternative)>;
            static constexpr auto table = T::json_fields();
            // Starts again at the opening brace. The tag comes by once more and is skipped as an
            // undeclared member, so no variant may declare a field with the name of its tag.
            json::Reader body(object);
            TRY(body.enter());
            body.eat();
            Status members =
                json::detail::read_record_members(body, alternative, table, json::detail::UnknownMembers::skip);
            body.leave();
            if (!members) return body.fix(std::move(members).error());
            return body.end_object();
        },
        out);
}

std::string unknown_step(std::string_view name) { return json::unknown_variant_message(name, kPrepareStepNames); }

// The two names are spelled out here, so a new entry in kTransformNames needs a change in this
// text as well.
std::string unknown_transform(std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected `sql` or `aggregate`";
}

}  // namespace

Status PrepareStepCodec::read(json::Reader& r, PrepareStepAst& out) {
    return read_tagged(r, out, "op", "PrepareStepAst", kPrepareStepNames, &unknown_step);
}

void PrepareStepCodec::write(json::Writer& w, const PrepareStepAst& v) { write_tagged(w, "op", kPrepareStepNames, v); }

Status RunTransformCodec::read(json::Reader& r, RunTransformAst& out) {
    return read_tagged(r, out, "kind", "RunTransformAst", kTransformNames, &unknown_transform);
}

void RunTransformCodec::write(json::Writer& w, const RunTransformAst& v) {
    write_tagged(w, "kind", kTransformNames, v);
}

// Equal trees give equal bytes and so the same intent id, whatever spacing or member order their
// source had.
Result<CompiledRunTask> canonicalize_run_task(RunTaskAst ast) {
    // The writer takes every value the tree can hold (numbers keep their
    // text, other scalars are plain JSON), so writing cannot fail here.
    std::string bytes;
    bytes.reserve(128);
    json::StringSink sink(bytes);
    json::encode(sink, ast, json::Layout::compact);
    std::string intent = core::blake3_content_id(core::kRunIntent, bytes);
    // The tree and the bytes are moved only now, after encoding and hashing have used them.
    return CompiledRunTask{std::move(ast), std::move(bytes), std::move(intent)};
}

json::Value run_task_value(const RunTaskAst& ast) { return json::to_value(ast); }

std::string run_task_pretty(const RunTaskAst& ast) { return json::encode_pretty(ast); }

Result<RunTaskAst> read_run_task(std::string_view json_text) { return json::decode<RunTaskAst>(json_text); }

// For example, total_2 stays bare, 2nd becomes "2nd" because of its leading digit, and a"b becomes
// "a""b". An empty name gives a pair of quotes. The ranges are plain ASCII and do not depend on
// the locale, so accented letters lead to quoting.
std::string sql_identifier(std::string_view name) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    bool bare = !name.empty() && letter(name.front());
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) bare = false;
    if (bare) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace vostrel_core::run_dsl
