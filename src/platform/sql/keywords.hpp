// The keywords of DuckDB 1.5's grammar by category, as its duckdb_keywords()
// lists them. The category decides where a word may stand as a name.
#pragma once

#include <string_view>

namespace vostrel_core::sql {

enum class KeywordCategory {
    none,           // not a keyword
    unreserved,     // a name anywhere but as an alias without AS
    column_name,    // a column or table name, not a function name
    type_function,  // a function or type name only (LEFT, JOIN, ILIKE ...)
    reserved,       // a name only after AS or a dot
};

// ASCII case-insensitive.
KeywordCategory keyword_category(std::string_view word);

}  // namespace vostrel_core::sql
