// The typed syntax tree of one run task, its canonical form and intent
// identity, and its reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::run_dsl {

// The field holding the generated source row identity.
inline constexpr std::string_view kReservedSourceIdField = "_vostrel_source_id";

// ------------------------------------------------------------ enumerations

enum class SourceFormat { csv, jsonl, parquet };
// The first mode is spelled automatic because auto is a C++ keyword; its JSON name is still
// "auto".
enum class SourceIdMode { automatic, field };
// The names array is the sole link to the JSON spelling, so position pairs them: gte is enumerator
// 5 and entry 5 of its array. A new enumerator goes at the same place in both.
enum class FilterPredicateAst { eq, ne, lt, lte, gt, gte };
enum class CastTypeAst { string, integer, number, boolean };
enum class CaseModeAst { lower, upper };
enum class MissingModeAst { any, all };
enum class DedupeKeepAst { first, error };
enum class AggregateFunctionAst { count, sum, avg, min, max };

// The array sizes are written out, so a longer enumeration needs a new size too. With too few
// names for the size, the rest would be empty strings without a compile error.
inline constexpr std::array<std::string_view, 3> kSourceFormatNames{"csv", "jsonl", "parquet"};
inline constexpr std::array<std::string_view, 2> kSourceIdModeNames{"auto", "field"};
inline constexpr std::array<std::string_view, 6> kFilterPredicateNames{"eq", "ne", "lt", "lte", "gt", "gte"};
inline constexpr std::array<std::string_view, 4> kCastTypeNames{"string", "integer", "number", "boolean"};
inline constexpr std::array<std::string_view, 2> kCaseModeNames{"lower", "upper"};
inline constexpr std::array<std::string_view, 2> kMissingModeNames{"any", "all"};
inline constexpr std::array<std::string_view, 2> kDedupeKeepNames{"first", "error"};
inline constexpr std::array<std::string_view, 5> kAggregateFunctionNames{"count", "sum", "avg", "min", "max"};

// Enumerations read from their names; any other JSON value is a type error.
inline const json::EnumNames kSourceFormatEnum{kSourceFormatNames, "enum SourceFormat"};
// These objects are passed as template arguments to json::EnumOf. Being inline, each is one object
// with external linkage in the whole program, so the codec type is the same in each translation
// unit.
inline const json::EnumNames kSourceIdModeEnum{kSourceIdModeNames, "enum SourceIdMode"};
inline const json::EnumNames kFilterPredicateAstEnum{kFilterPredicateNames, "enum FilterPredicateAst"};
inline const json::EnumNames kCastTypeAstEnum{kCastTypeNames, "enum CastTypeAst"};
inline const json::EnumNames kCaseModeAstEnum{kCaseModeNames, "enum CaseModeAst"};
inline const json::EnumNames kMissingModeAstEnum{kMissingModeNames, "enum MissingModeAst"};
inline const json::EnumNames kDedupeKeepAstEnum{kDedupeKeepNames, "enum DedupeKeepAst"};
inline const json::EnumNames kAggregateFunctionAstEnum{kAggregateFunctionNames, "enum AggregateFunctionAst"};

// ------------------------------------------------------------ source

struct SourceIdAst {
    // The type does not tie the two members together: a tree can hold a field name while the mode
    // is automatic.
    SourceIdMode mode = SourceIdMode::automatic;
    std::string field;

    static constexpr std::string_view kJsonName = "SourceIdAst";
    // Unknown members are dropped while reading. They are not kept in the tree, so they cannot
    // reach the canonical text or the intent id.
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(json::field<&SourceIdAst::mode, json::EnumOf<SourceIdMode, kSourceIdModeEnum>>("mode"),
                            json::field<&SourceIdAst::field>("field"));
    }
    bool operator==(const SourceIdAst&) const = default;
};

// Names the input by path, with its format and the way its rows get their identity.
struct RunSourceAst {
    std::string path;
    // Empty means the format is not settled yet, and a missing member reads as null. Filling it in
    // changes the canonical text, so the task must be canonicalized again and gets another intent
    // id.
    std::optional<SourceFormat> format;
    SourceIdAst source_id_field;

    static constexpr std::string_view kJsonName = "RunSourceAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&RunSourceAst::path>("path"),
            json::field<&RunSourceAst::format, json::OptionalOf<json::EnumOf<SourceFormat, kSourceFormatEnum>>>(
                "format", json::Absent::null),
            json::field<&RunSourceAst::source_id_field>("source_id_field"));
    }
    bool operator==(const RunSourceAst&) const = default;
};

// ------------------------------------------------------------ preparation

// The variants of a step; the "op" tag is written by the step codec.
struct SelectStep {
    // The order is kept: "a", "b" and "b", "a" are different steps with different intent ids.
    std::vector<std::string> fields;
    // Variants carry no kSkipUnknownMembers of their own, since read_tagged asks for skipping when
    // it reads their members.
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Select";
    // The table order is the order in which write_members writes, so moving an entry changes the
    // canonical text and the ids made from it.
    static constexpr auto json_fields() { return json::fields(json::field<&SelectStep::fields>("fields")); }
    bool operator==(const SelectStep&) const = default;
};

// Written, for example, as {"op":"filter","field":"age","predicate":"gte","value":18}.
struct FilterStep {
    std::string field;
    FilterPredicateAst predicate = FilterPredicateAst::eq;
    // Held as generic JSON, so the tree takes a string, a number or another JSON value here and
    // does not check it against the predicate.
    json::Value value;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Filter";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&FilterStep::field>("field"),
            json::field<&FilterStep::predicate, json::EnumOf<FilterPredicateAst, kFilterPredicateAstEnum>>("predicate"),
            json::field<&FilterStep::value>("value"));
    }
    bool operator==(const FilterStep&) const = default;
};

// Holds one pair, so renaming two fields takes two steps, which stand in the list in the order
// given.
struct RenameStep {
    std::string from;
    std::string to;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Rename";
    static constexpr auto json_fields() {
        return json::fields(json::field<&RenameStep::from>("from"), json::field<&RenameStep::to>("to"));
    }
    bool operator==(const RenameStep&) const = default;
};

struct CastStep {
    std::string field;
    // The target type is read by name, so {"op":"cast","field":"qty","type":"integer"} sets
    // CastTypeAst::integer.
    CastTypeAst type = CastTypeAst::string;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Cast";
    static constexpr auto json_fields() {
        return json::fields(json::field<&CastStep::field>("field"),
                            json::field<&CastStep::type, json::EnumOf<CastTypeAst, kCastTypeAstEnum>>("type"));
    }
    bool operator==(const CastStep&) const = default;
};

// Has the same members as SelectStep, so the tag alone tells them apart in JSON. As alternatives
// of the union they never compare equal, even with the same fields.
struct TrimStep {
    std::vector<std::string> fields;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Trim";
    static constexpr auto json_fields() { return json::fields(json::field<&TrimStep::fields>("fields")); }
    bool operator==(const TrimStep&) const = default;
};

// One mode covers the whole field list, so lowering one field and raising another takes two steps.
struct CaseStep {
    std::vector<std::string> fields;
    CaseModeAst mode = CaseModeAst::lower;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Case";
    static constexpr auto json_fields() {
        return json::fields(json::field<&CaseStep::fields>("fields"),
                            json::field<&CaseStep::mode, json::EnumOf<CaseModeAst, kCaseModeAstEnum>>("mode"));
    }
    bool operator==(const CaseStep&) const = default;
};

// Both values are generic JSON and may differ in type, for example from "N/A" to null.
struct ReplaceStep {
    std::string field;
    json::Value from;
    json::Value to;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Replace";
    static constexpr auto json_fields() {
        return json::fields(json::field<&ReplaceStep::field>("field"), json::field<&ReplaceStep::from>("from"),
                            json::field<&ReplaceStep::to>("to"));
    }
    bool operator==(const ReplaceStep&) const = default;
};

// Works on a single field with its own value, as in {"op":"fill_missing","field":"qty","value":0};
// several fields need several steps.
struct FillMissingStep {
    std::string field;
    json::Value value;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::FillMissing";
    static constexpr auto json_fields() {
        return json::fields(json::field<&FillMissingStep::field>("field"),
                            json::field<&FillMissingStep::value>("value"));
    }
    bool operator==(const FillMissingStep&) const = default;
};

struct DropMissingStep {
    std::vector<std::string> fields;
    // The default matters for trees built in code; a mode given in the JSON replaces it.
    MissingModeAst mode = MissingModeAst::any;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::DropMissing";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&DropMissingStep::fields>("fields"),
            json::field<&DropMissingStep::mode, json::EnumOf<MissingModeAst, kMissingModeAstEnum>>("mode"));
    }
    bool operator==(const DropMissingStep&) const = default;
};

// Its list is named by rather than fields, in the JSON as well, so the two spellings are not
// interchangeable: a fields member here would be skipped as unknown.
struct DedupeStep {
    std::vector<std::string> by;
    DedupeKeepAst keep = DedupeKeepAst::first;
    static constexpr std::string_view kJsonName = "variant PrepareStepAst::Dedupe";
    static constexpr auto json_fields() {
        return json::fields(json::field<&DedupeStep::by>("by"),
                            json::field<&DedupeStep::keep, json::EnumOf<DedupeKeepAst, kDedupeKeepAstEnum>>("keep"));
    }
    bool operator==(const DedupeStep&) const = default;
};

// Alternatives in the order of the "op" names.
using PrepareStepAst = std::variant<SelectStep, FilterStep, RenameStep, CastStep, TrimStep, CaseStep, ReplaceStep,
                                    FillMissingStep, DropMissingStep, DedupeStep>;

// Used three ways: to write the tag, to find the alternative when reading, and to list the choices
// in the unknown-step message. Entry 7, "fill_missing", must stay level with alternative 7,
// FillMissingStep; swapping two entries would compile and read one step as another.
inline constexpr std::array<std::string_view, 10> kPrepareStepNames{
    "select", "filter", "rename", "cast", "trim", "case", "replace", "fill_missing", "drop_missing", "dedupe"};

// Written as one object: "op" first, then the variant's members.
struct PrepareStepCodec {
    // out is overwritten before the members are read, so after a failure it may hold a half-filled
    // step and should not be used.
    static Status read(json::Reader& r, PrepareStepAst& out);
    static void write(json::Writer& w, const PrepareStepAst& v);
};

// The steps form an ordered list, and that order is part of the task's identity: swapping two
// different steps gives another intent id.
struct RunPrepareAst {
    // Empty and the empty string are different states; a missing member gives the former.
    std::optional<std::string> generated_source_id;
    std::vector<PrepareStepAst> steps;

    static constexpr std::string_view kJsonName = "RunPrepareAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        // The step type is a plain std::variant with no field table, so the list needs the codec
        // named for its elements.
        return json::fields(json::field<&RunPrepareAst::generated_source_id>("generated_source_id", json::Absent::null),
                            json::field<&RunPrepareAst::steps, json::ListOf<PrepareStepCodec>>("steps"));
    }
    bool operator==(const RunPrepareAst&) const = default;
};

// ------------------------------------------------------------ transform

struct SqlTransformAst {
    std::string sql;
    // Part of the written object, so two transforms with the same SQL but different flags have
    // different intent ids.
    bool generated = false;
    static constexpr std::string_view kJsonName = "variant RunTransformAst::Sql";
    static constexpr auto json_fields() {
        return json::fields(json::field<&SqlTransformAst::sql>("sql"),
                            json::field<&SqlTransformAst::generated>("generated"));
    }
    bool operator==(const SqlTransformAst&) const = default;
};

// One output column of an aggregate transform, for example
// {"alias":"total","function":"sum","field":"price"}.
struct AggregateAst {
    std::string alias;
    AggregateFunctionAst function = AggregateFunctionAst::count;
    // A plain string rather than an optional, so the tree has a field member for count as well.
    std::string field;

    static constexpr std::string_view kJsonName = "AggregateAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&AggregateAst::alias>("alias"),
            json::field<&AggregateAst::function, json::EnumOf<AggregateFunctionAst, kAggregateFunctionAstEnum>>(
                "function"),
            json::field<&AggregateAst::field>("field"));
    }
    bool operator==(const AggregateAst&) const = default;
};

// Grouping takes a single field name, unlike the list in DedupeStep.
struct AggregateTransformAst {
    std::string by;
    // The list keeps its order, and the type does not stop two entries from sharing an alias.
    std::vector<AggregateAst> aggregations;
    std::string order_by;
    static constexpr std::string_view kJsonName = "variant RunTransformAst::Aggregate";
    static constexpr auto json_fields() {
        return json::fields(json::field<&AggregateTransformAst::by>("by"),
                            json::field<&AggregateTransformAst::aggregations>("aggregations"),
                            json::field<&AggregateTransformAst::order_by>("order_by"));
    }
    bool operator==(const AggregateTransformAst&) const = default;
};

using RunTransformAst = std::variant<SqlTransformAst, AggregateTransformAst>;

// The first entry belongs to the default alternative, so a fresh RunTaskAst holds an
// SqlTransformAst with empty SQL.
inline constexpr std::array<std::string_view, 2> kTransformNames{"sql", "aggregate"};

// Written as one object: "kind" first, then the variant's members.
struct RunTransformCodec {
    // The "kind" tag lies inside the transform object and has nothing to do with the kind member
    // of the task around it.
    static Status read(json::Reader& r, RunTransformAst& out);
    static void write(json::Writer& w, const RunTransformAst& v);
};

// ------------------------------------------------------------ export

struct TrainingSplitsAst {
    // The defaults 80, 10 and 10 add up to 100. The struct holds three independent numbers, so
    // changing one does not adjust the others.
    std::uint16_t train = 80;
    std::uint16_t val = 10;
    std::uint16_t test = 10;

    static constexpr std::string_view kJsonName = "TrainingSplitsAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(json::field<&TrainingSplitsAst::train>("train"),
                            json::field<&TrainingSplitsAst::val>("val"), json::field<&TrainingSplitsAst::test>("test"));
    }
    bool operator==(const TrainingSplitsAst&) const = default;
};

// The splits are a nested record with its own table, so they appear as an object inside the export
// object.
struct RunExportAst {
    TrainingSplitsAst splits;
    std::string id_field;

    static constexpr std::string_view kJsonName = "RunExportAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(json::field<&RunExportAst::splits>("splits"),
                            json::field<&RunExportAst::id_field>("id_field"));
    }
    bool operator==(const RunExportAst&) const = default;
};

// ------------------------------------------------------------ task

struct RunTaskAst {
    // The trailing underscore, here and on export_, avoids a C++ keyword; the JSON names in the
    // table below have none.
    std::string namespace_ = "vostrel";
    std::string kind = "run_task";
    // An 8-bit number, so it can hold 0 to 255. Like the two members above, it is part of the
    // canonical text, and raising it changes the intent id of each task written with it.
    std::uint8_t schema_version = 1;
    RunSourceAst source;
    RunPrepareAst prepare;
    RunTransformAst transform;
    RunExportAst export_;

    static constexpr std::string_view kJsonName = "RunTaskAst";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        return json::fields(json::field<&RunTaskAst::namespace_>("namespace"), json::field<&RunTaskAst::kind>("kind"),
                            json::field<&RunTaskAst::schema_version>("schema_version"),
                            json::field<&RunTaskAst::source>("source"), json::field<&RunTaskAst::prepare>("prepare"),
                            json::field<&RunTaskAst::transform, RunTransformCodec>("transform"),
                            json::field<&RunTaskAst::export_>("export"));
    }
    bool operator==(const RunTaskAst&) const = default;
};

// The three members belong together: canonical_json is the compact text of task_ast, and intent_id
// is the hash of that text. Editing task_ast in place leaves the other two stale, so pass a
// changed tree through canonicalize_run_task again.
struct CompiledRunTask {
    RunTaskAst task_ast;
    std::string canonical_json;
    std::string intent_id;
};

// The canonical compact form and its intent identity; the error is a
// RunDslError with code "DSL_INTERNAL_ERROR".
Result<CompiledRunTask> canonicalize_run_task(RunTaskAst ast);

// The tree as a generic value (written with sorted keys) and in the
// indented form of the plan document.
json::Value run_task_value(const RunTaskAst& ast);
// For display and storage in documents; the intent id is taken from the compact form, so hashing
// this text gives a different value.
std::string run_task_pretty(const RunTaskAst& ast);

// A tree from one JSON document (the reader's rules: unknown members
// skipped, tags anywhere in their object).
Result<RunTaskAst> read_run_task(std::string_view json_text);

// A field name as it stands in generated SQL: bare when it is an ASCII
// identifier, otherwise double-quoted with inner quotes doubled.
std::string sql_identifier(std::string_view name);

}  // namespace vostrel_core::run_dsl
