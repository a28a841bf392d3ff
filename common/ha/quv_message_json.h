// Reading, writing and logging helpers shared by the units of QuvMessage. Internal to
// them: plain functions over jsoncpp values, no state. The readers may throw jsoncpp's
// exceptions on a value of the wrong type; every caller runs them under its guard.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bl_log.h"
#include "bl_util.h"
#include "zq_common_error.h"

// The agent writes every line to its Storage module (4), with an empty event and
// the success text as error text.
#define QUV_MESSAGE_LOG(level, function, format, ...)                                     \
    CommonLog((level), 4, "", ZQ_ERROR_TO_STRING(ZQ_ERROR_SUCCESS, ZQ_ERROR_LANG_EN), __FILE__, \
              __LINE__, (function), format, __VA_ARGS__)

namespace quvmsg {

// Numbers that travel as decimal text (offsets, sizes, the web console's values);
// text without a number reads as 0.
template <typename T>
T NumFromText(Json::Value& v) {
    return bl::BlUtil::BlStringToNum<T>(v.asString());
}

inline std::string TextFromU64(uint64_t n) {
    return bl::BlUtil::BlNumToString<unsigned long long>(n);
}

// Reads every element of root[key] with read_one(element, record) and appends the
// records behind those the caller already holds. A key that is missing or holds
// anything but a list yields nothing; a list element that is not an object or null
// throws, and the caller's guard turns that into its failure code (the caller's
// list is then unchanged).
template <typename Record, typename ReadOne>
void ReadList(Json::Value& root, const char* key, std::vector<Record>& out, ReadOne read_one) {
    Json::Value list = root[key];
    std::vector<Record> records;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        Json::Value& element = list[i];
        Record record;
        read_one(element, record);
        records.push_back(std::move(record));
    }
    out.insert(out.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
}

// Builds a JSON list from a null value, one element per record, so that an empty
// record list is written as null, never as "[]".
template <typename Record, typename WriteOne>
Json::Value WriteList(const std::vector<Record>& records, WriteOne write_one) {
    Json::Value list;
    for (const Record& record : records) {
        Json::Value item(Json::objectValue);
        write_one(record, item);
        list.append(item);
    }
    return list;
}

// A list of one-member objects, such as [{"access_path": "/data"}], read into texts.
inline void ReadTextList(Json::Value& root, const char* list_key, const char* item_key,
                         std::vector<std::string>& out) {
    ReadList(root, list_key, out,
             [item_key](Json::Value& e, std::string& text) { text = e[item_key].asString(); });
}

inline Json::Value WriteTextList(const std::vector<std::string>& texts, const char* item_key) {
    return WriteList(texts, [item_key](const std::string& text, Json::Value& item) {
        item[item_key] = Json::Value(text);
    });
}

}  // namespace quvmsg
