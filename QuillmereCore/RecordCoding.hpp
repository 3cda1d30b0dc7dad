#pragma once
#include "QuillmereCore/Mount.hpp"  // DecodingError

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

namespace sql {
class Statement;
}

namespace coding {

// Reads the fields of a stored record by column name. A required column that is missing or NULL,
// or a value of the wrong type, throws DecodingError; an optional one reads as nothing.
class RowReader {
public:
    RowReader(const sql::Statement& row, const char* record) : row_(row), record_(record) {}
    std::string text(const char* column) const;
    std::int64_t integer(const char* column) const;
    std::optional<std::string> optionalText(const char* column) const;
    std::optional<std::int64_t> optionalInteger(const char* column) const;

private:
    int present(const char* column) const;  // index, or -1 when missing or NULL
    const sql::Statement& row_;
    const char* record_;
};

// The same over a JSON object whose keys are the column names.
class JsonReader {
public:
    JsonReader(const nlohmann::json& object, const char* record);
    std::string text(const char* key) const;
    std::int64_t integer(const char* key) const;
    std::optional<std::string> optionalText(const char* key) const;
    std::optional<std::int64_t> optionalInteger(const char* key) const;

private:
    const nlohmann::json* present(const char* key) const;
    const nlohmann::json& object_;
    const char* record_;
};

// Every remaining row of a statement as records.
template <class Record, class Statement>
std::vector<Record> fetchAll(Statement& st) {
    std::vector<Record> out;
    while (st.step()) out.push_back(Record::fromRow(st));
    return out;
}

// Enumerations stored as raw texts, through a table of (case, text) pairs; reading is exact.
template <class E, std::size_t N>
std::string rawText(const std::pair<E, const char*> (&table)[N], E value) {
    for (const auto& [e, text] : table)
        if (e == value) return text;
    return {};
}

template <class E, std::size_t N>
std::optional<E> fromRawText(const std::pair<E, const char*> (&table)[N], const std::string& raw) {
    for (const auto& [e, text] : table)
        if (raw == text) return e;
    return std::nullopt;
}

// A JSON text naming one of the table's cases; anything else throws DecodingError.
template <class E, std::size_t N>
E fromJsonRawText(const std::pair<E, const char*> (&table)[N], const nlohmann::json& j, const char* what) {
    auto v = j.is_string() ? fromRawText(table, j.get<std::string>()) : std::nullopt;
    if (!v) throw DecodingError(std::string("unknown ") + what + " " + j.dump());
    return *v;
}

}  // namespace coding
}  // namespace qm
