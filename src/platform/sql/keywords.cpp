#include "platform/sql/keywords.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vostrel_core::sql {

namespace {

struct Keyword {
    std::string_view word;
    KeywordCategory category;
};

constexpr KeywordCategory U = KeywordCategory::unreserved;
constexpr KeywordCategory C = KeywordCategory::column_name;
constexpr KeywordCategory T = KeywordCategory::type_function;
constexpr KeywordCategory R = KeywordCategory::reserved;

// Sorted by byte order, lower case.
constexpr auto kKeywords = std::to_array<Keyword>({
    {"abort", U}, {"absolute", U}, {"access", U}, {"action", U}, {"add", U}, {"admin", U}, {"after", U},
    {"aggregate", U}, {"all", R}, {"also", U}, {"alter", U}, {"always", U}, {"analyse", R}, {"analyze", R},
    {"and", R}, {"anti", T}, {"any", R}, {"array", R}, {"as", R}, {"asc", R}, {"asof", T}, {"assertion", U},
    {"assignment", U}, {"asymmetric", R}, {"at", T}, {"attach", U}, {"attribute", U}, {"authorization", T},
    {"backward", U}, {"before", U}, {"begin", U}, {"between", C}, {"bigint", C}, {"binary", T}, {"bit", C},
    {"boolean", C}, {"both", R}, {"by", T}, {"cache", U}, {"call", U}, {"called", U}, {"cascade", U},
    {"cascaded", U}, {"case", R}, {"cast", R}, {"catalog", U}, {"centuries", U}, {"century", U}, {"chain", U},
    {"char", C}, {"character", C}, {"characteristics", U}, {"check", R}, {"checkpoint", U}, {"class", U},
    {"close", U}, {"cluster", U}, {"coalesce", C}, {"collate", R}, {"collation", T}, {"column", R}, {"columns", T},
    {"comment", U}, {"comments", U}, {"commit", U}, {"committed", U}, {"compression", U}, {"concurrently", T},
    {"configuration", U}, {"conflict", U}, {"connection", U}, {"constraint", R}, {"constraints", U}, {"content", U},
    {"continue", U}, {"conversion", U}, {"copy", U}, {"cost", U}, {"create", R}, {"cross", T}, {"csv", U},
    {"cube", U}, {"current", U}, {"cursor", U}, {"cycle", U}, {"data", U}, {"database", U}, {"day", U}, {"days", U},
    {"deallocate", U}, {"dec", C}, {"decade", U}, {"decades", U}, {"decimal", C}, {"declare", U}, {"default", R},
    {"defaults", U}, {"deferrable", R}, {"deferred", U}, {"definer", U}, {"delete", U}, {"delimiter", U},
    {"delimiters", U}, {"depends", U}, {"desc", R}, {"describe", R}, {"detach", U}, {"dictionary", U},
    {"disable", U}, {"discard", U}, {"distinct", R}, {"do", R}, {"document", U}, {"domain", U}, {"double", U},
    {"drop", U}, {"each", U}, {"else", R}, {"enable", U}, {"encoding", U}, {"encrypted", U}, {"end", R},
    {"enum", U}, {"error", U}, {"escape", U}, {"event", U}, {"except", R}, {"exclude", U}, {"excluding", U},
    {"exclusive", U}, {"execute", U}, {"exists", C}, {"explain", U}, {"export", U}, {"export_state", U},
    {"extension", U}, {"extensions", U}, {"external", U}, {"extract", C}, {"false", R}, {"family", U}, {"fetch", R},
    {"filter", U}, {"first", U}, {"float", C}, {"following", U}, {"for", R}, {"force", U}, {"foreign", R},
    {"forward", U}, {"freeze", T}, {"from", R}, {"full", T}, {"function", U}, {"functions", U}, {"generated", T},
    {"glob", T}, {"global", U}, {"grant", U}, {"granted", U}, {"group", R}, {"grouping", C}, {"grouping_id", C},
    {"groups", U}, {"handler", U}, {"having", R}, {"header", U}, {"hold", U}, {"hour", U}, {"hours", U},
    {"identity", U}, {"if", U}, {"ignore", U}, {"ilike", T}, {"immediate", U}, {"immutable", U}, {"implicit", U},
    {"import", U}, {"in", R}, {"include", U}, {"including", U}, {"increment", U}, {"index", U}, {"indexes", U},
    {"inherit", U}, {"inherits", U}, {"initially", R}, {"inline", U}, {"inner", T}, {"inout", C}, {"input", U},
    {"insensitive", U}, {"insert", U}, {"install", U}, {"instead", U}, {"int", C}, {"integer", C}, {"intersect", R},
    {"interval", C}, {"into", R}, {"invoker", U}, {"is", T}, {"isnull", T}, {"isolation", U}, {"join", T},
    {"json", U}, {"key", U}, {"label", U}, {"lambda", R}, {"language", U}, {"large", U}, {"last", U},
    {"lateral", R}, {"leading", R}, {"leakproof", U}, {"left", T}, {"level", U}, {"like", T}, {"limit", R},
    {"listen", U}, {"load", U}, {"local", U}, {"location", U}, {"lock", U}, {"locked", U}, {"logged", U},
    {"macro", U}, {"map", T}, {"mapping", U}, {"match", U}, {"matched", U}, {"materialized", U}, {"maxvalue", U},
    {"merge", U}, {"method", U}, {"microsecond", U}, {"microseconds", U}, {"millennia", U}, {"millennium", U},
    {"millisecond", U}, {"milliseconds", U}, {"minute", U}, {"minutes", U}, {"minvalue", U}, {"mode", U},
    {"month", U}, {"months", U}, {"move", U}, {"name", U}, {"names", U}, {"national", C}, {"natural", T},
    {"nchar", C}, {"new", U}, {"next", U}, {"no", U}, {"none", C}, {"not", R}, {"nothing", U}, {"notify", U},
    {"notnull", T}, {"nowait", U}, {"null", R}, {"nullif", C}, {"nulls", U}, {"numeric", C}, {"object", U},
    {"of", U}, {"off", U}, {"offset", R}, {"oids", U}, {"old", U}, {"on", R}, {"only", R}, {"operator", U},
    {"option", U}, {"options", U}, {"or", R}, {"order", R}, {"ordinality", U}, {"others", U}, {"out", C},
    {"outer", T}, {"over", U}, {"overlaps", T}, {"overlay", C}, {"overriding", U}, {"owned", U}, {"owner", U},
    {"parallel", U}, {"parser", U}, {"partial", U}, {"partition", U}, {"partitioned", U}, {"passing", U},
    {"password", U}, {"percent", U}, {"persistent", U}, {"pivot", R}, {"pivot_longer", R}, {"pivot_wider", R},
    {"placing", R}, {"plans", U}, {"policy", U}, {"position", C}, {"positional", T}, {"pragma", U},
    {"preceding", U}, {"precision", C}, {"prepare", U}, {"prepared", U}, {"preserve", U}, {"primary", R},
    {"prior", U}, {"privileges", U}, {"procedural", U}, {"procedure", U}, {"program", U}, {"publication", U},
    {"qualify", R}, {"quarter", U}, {"quarters", U}, {"quote", U}, {"range", U}, {"read", U}, {"real", C},
    {"reassign", U}, {"recheck", U}, {"recursive", U}, {"ref", U}, {"references", R}, {"referencing", U},
    {"refresh", U}, {"reindex", U}, {"relative", U}, {"release", U}, {"rename", U}, {"repeatable", U},
    {"replace", U}, {"replica", U}, {"reset", U}, {"respect", U}, {"restart", U}, {"restrict", U}, {"returning", R},
    {"returns", U}, {"revoke", U}, {"right", T}, {"role", U}, {"rollback", U}, {"rollup", U}, {"row", C},
    {"rows", U}, {"rule", U}, {"sample", U}, {"savepoint", U}, {"schema", U}, {"schemas", U}, {"scope", U},
    {"scroll", U}, {"search", U}, {"second", U}, {"seconds", U}, {"secret", U}, {"security", U}, {"select", R},
    {"semi", T}, {"sequence", U}, {"sequences", U}, {"serializable", U}, {"server", U}, {"session", U}, {"set", U},
    {"setof", C}, {"sets", U}, {"share", U}, {"show", R}, {"similar", T}, {"simple", U}, {"skip", U},
    {"smallint", C}, {"snapshot", U}, {"some", R}, {"sorted", U}, {"source", U}, {"sql", U}, {"stable", U},
    {"standalone", U}, {"start", U}, {"statement", U}, {"statistics", U}, {"stdin", U}, {"stdout", U},
    {"storage", U}, {"stored", U}, {"strict", U}, {"strip", U}, {"struct", T}, {"subscription", U},
    {"substring", C}, {"summarize", R}, {"symmetric", R}, {"sysid", U}, {"system", U}, {"table", R}, {"tables", U},
    {"tablesample", T}, {"tablespace", U}, {"target", U}, {"temp", U}, {"template", U}, {"temporary", U},
    {"text", U}, {"then", R}, {"ties", U}, {"time", C}, {"timestamp", C}, {"to", R}, {"trailing", R},
    {"transaction", U}, {"transform", U}, {"treat", C}, {"trigger", U}, {"trim", C}, {"true", R}, {"truncate", U},
    {"trusted", U}, {"try_cast", T}, {"type", U}, {"types", U}, {"unbounded", U}, {"uncommitted", U},
    {"unencrypted", U}, {"union", R}, {"unique", R}, {"unknown", U}, {"unlisten", U}, {"unlogged", U},
    {"unpack", T}, {"unpivot", R}, {"until", U}, {"update", U}, {"use", U}, {"user", U}, {"using", R},
    {"vacuum", U}, {"valid", U}, {"validate", U}, {"validator", U}, {"value", U}, {"values", C}, {"varchar", C},
    {"variable", U}, {"variadic", R}, {"varying", U}, {"verbose", T}, {"version", U}, {"view", U}, {"views", U},
    {"virtual", U}, {"volatile", U}, {"week", U}, {"weeks", U}, {"when", R}, {"where", R}, {"whitespace", U},
    {"window", R}, {"with", R}, {"within", U}, {"without", U}, {"work", U}, {"wrapper", U}, {"write", U},
    {"xml", U}, {"xmlattributes", C}, {"xmlconcat", C}, {"xmlelement", C}, {"xmlexists", C}, {"xmlforest", C},
    {"xmlnamespaces", C}, {"xmlparse", C}, {"xmlpi", C}, {"xmlroot", C}, {"xmlserialize", C}, {"xmltable", C},
    {"year", U}, {"years", U}, {"yes", U}, {"zone", U},
});

static_assert(std::is_sorted(kKeywords.begin(), kKeywords.end(),
                             [](const Keyword& a, const Keyword& b) { return a.word < b.word; }));

constexpr std::size_t kLongest = [] {
    std::size_t n = 0;
    for (const auto& k : kKeywords) n = std::max(n, k.word.size());
    return n;
}();

}  // namespace

KeywordCategory keyword_category(std::string_view word) {
    std::array<char, kLongest> buffer;
    if (word.size() > buffer.size()) return KeywordCategory::none;
    for (std::size_t k = 0; k < word.size(); ++k) {
        const char c = word[k];
        buffer[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    const std::string_view lower(buffer.data(), word.size());
    auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), lower,
                               [](const Keyword& k, std::string_view w) { return k.word < w; });
    return it != kKeywords.end() && it->word == lower ? it->category : KeywordCategory::none;
}

}  // namespace vostrel_core::sql
