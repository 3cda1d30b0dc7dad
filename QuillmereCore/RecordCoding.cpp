#include "QuillmereCore/RecordCoding.hpp"

#include "Platform/SQLite.hpp"

namespace qm::coding {
namespace {

[[noreturn]] void missing(const char* record, const char* field) {
    throw DecodingError(std::string(record) + " lacks \"" + field + "\"");
}

[[noreturn]] void wrongType(const char* record, const char* field, const char* expected) {
    throw DecodingError(std::string(record) + ": \"" + field + "\" must be " + expected);
}

}  // namespace

int RowReader::present(const char* column) const {
    int i = row_.columnIndex(column);
    return (i >= 0 && !row_.isNull(i)) ? i : -1;
}

std::optional<std::string> RowReader::optionalText(const char* column) const {
    int i = present(column);
    if (i < 0) return std::nullopt;
    if (row_.columnType(i) != sql::ColumnType::Text) wrongType(record_, column, "text");
    return row_.columnText(i);
}

std::optional<std::int64_t> RowReader::optionalInteger(const char* column) const {
    int i = present(column);
    if (i < 0) return std::nullopt;
    if (row_.columnType(i) != sql::ColumnType::Integer) wrongType(record_, column, "an integer");
    return row_.columnInt64(i);
}

std::string RowReader::text(const char* column) const {
    if (auto v = optionalText(column)) return *v;
    missing(record_, column);
}

std::int64_t RowReader::integer(const char* column) const {
    if (auto v = optionalInteger(column)) return *v;
    missing(record_, column);
}

JsonReader::JsonReader(const nlohmann::json& object, const char* record) : object_(object), record_(record) {
    if (!object_.is_object()) throw DecodingError(std::string(record) + " must be an object");
}

const nlohmann::json* JsonReader::present(const char* key) const {
    auto it = object_.find(key);
    return (it == object_.end() || it->is_null()) ? nullptr : &*it;
}

std::optional<std::string> JsonReader::optionalText(const char* key) const {
    const auto* v = present(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrongType(record_, key, "text");
    return v->get<std::string>();
}

std::optional<std::int64_t> JsonReader::optionalInteger(const char* key) const {
    const auto* v = present(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) wrongType(record_, key, "an integer");
    return v->get<std::int64_t>();
}

std::string JsonReader::text(const char* key) const {
    if (auto v = optionalText(key)) return *v;
    missing(record_, key);
}

std::int64_t JsonReader::integer(const char* key) const {
    if (auto v = optionalInteger(key)) return *v;
    missing(record_, key);
}

}  // namespace qm::coding
