// The error table and its lookup: row count and uniqueness, the rows per
// enumeration, the given texts, the language selection and unknown codes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "zq_common_error.h"

namespace {

// The enumeration a code belongs to, by its range.
std::string RangeOf(int code) {
    // The checks run from the top, so the VM test comes first. 1957, 10001 and 100021 all give VM,
    // while 2000 falls through to DB. Codes from 9000 upward that are below 10000 reach the final
    // return as JVX, and 8000 to 8999 would be P2V.
    if (code >= 10000 || (code >= 1000 && code < 2000)) return "VM";
    if (code < 1000) return "General";
    if (code < 3000) return "DB";
    if (code < 4000) return "OS";
    if (code < 5000) return "File";
    if (code < 6000) return "RT";
    if (code < 7000) return "HA";
    if (code < 8000) return "CDP";
    if (code < 9000) return "P2V";
    return "JVX";
}

// The null checks use ASSERT so that a null text ends the test before std::string is built from
// it.
TEST(ZqErrorTable, HoldsUniqueCodesWithTextsInEveryLanguage) {
    std::set<int> codes;
    for (int i = 0; i < ZQ_ERROR_MSG_COUNT; ++i) {
        const ZqErrorMsg& row = G_ZqErrorMsgs[i];
        // insert() reports false in .second when the code is already in the set, so each repeated
        // code fails once.
        EXPECT_TRUE(codes.insert(row.error_code).second) << "duplicate code " << row.error_code;
        ASSERT_NE(row.error_msg, nullptr) << row.error_code;
        ASSERT_NE(row.error_msg_cn, nullptr) << row.error_code;
        ASSERT_NE(row.error_msg_tw, nullptr) << row.error_code;
        EXPECT_NE(std::string(row.error_msg), "") << row.error_code;
        EXPECT_NE(std::string(row.error_msg_cn), "") << row.error_code;
        EXPECT_NE(std::string(row.error_msg_tw), "") << row.error_code;
    }
    // 593 is the sum of the per-enumeration counts checked in the next test:
    // 130+253+7+50+1+1+93+53+5.
    EXPECT_EQ(codes.size(), 593u);
    EXPECT_EQ(G_ZqErrorMsgs[0].error_code, ZQ_ERROR_SUCCESS);
}

// The table must hold each enumeration as a run, in the order of `order`, with no enumeration
// coming back after a later one has started.
TEST(ZqErrorTable, RowsPerEnumerationInTableOrder) {
    const std::map<std::string, int> expected = {
        {"General", 130}, {"VM", 253}, {"DB", 7},  {"OS", 50}, {"File", 1},
        {"RT", 1},        {"HA", 93},  {"CDP", 53}, {"JVX", 5},
    };
    const std::vector<std::string> order = {"General", "VM", "DB", "OS", "File",
                                            "RT",      "HA", "CDP", "JVX"};
    // Counts rows per enumeration name. position is the index in `order` of the enumeration the
    // table has reached so far.
    std::map<std::string, int> counted;
    size_t position = 0;
    for (int i = 0; i < ZQ_ERROR_MSG_COUNT; ++i) {
        const std::string range = RangeOf(G_ZqErrorMsgs[i].error_code);
        ++counted[range];
        while (position < order.size() && order[position] != range) ++position;
        // position only moves forward. A row whose enumeration lies before the current one, or is
        // missing from `order` (P2V), runs position to the end and fails here.
        EXPECT_LT(position, order.size()) << "row " << i << " out of enumeration order";
    }
    // `counted` gets a key only for enumerations that occur, so equality with `expected` also
    // rules out any extra one.
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(counted.count("P2V"), 0u);
}

// Maps each code to its row position. std::map::at throws if a code has no row, which gtest
// reports as a failure.
TEST(ZqErrorTable, RowOrderExceptions) {
    std::map<int, int> index;
    for (int i = 0; i < ZQ_ERROR_MSG_COUNT; ++i) index[G_ZqErrorMsgs[i].error_code] = i;
    // 3238 stands between 3234 and 3235; the InCloud and SmartX rows follow 1957.
    EXPECT_EQ(index.at(3238), index.at(3234) + 1);
    EXPECT_EQ(index.at(3235), index.at(3238) + 1);
    // The codes above 10000 sit right after 1957, so RangeOf sees one unbroken VM run: 1957,
    // 10001…10004, 100021, then DB from 2000.
    EXPECT_EQ(index.at(10001), index.at(1957) + 1);
    EXPECT_EQ(index.at(100021), index.at(10004) + 1);
    EXPECT_EQ(index.at(2000), index.at(100021) + 1);
    // The table ends with JVX's highest code.
    EXPECT_EQ(G_ZqErrorMsgs[ZQ_ERROR_MSG_COUNT - 1].error_code, 9005);
}

TEST(ZqErrorTable, EnumeratorsAndRangeBases) {
    // Each enumeration's first failure enumerator shares the value of its base.
    EXPECT_EQ(ZQ_ERROR_HA_FAILURE, ZQ_ERROR_HA_BEGIN);
    EXPECT_EQ(ZQ_ERROR_VM_VMWARE_FAILURE, ZQ_ERROR_VM_VMWARE_BEGIN);
    EXPECT_EQ(ZQ_ERROR_VM_H3C_BACKUP_FALLURE, ZQ_ERROR_VM_H3C_BEGIN);
    EXPECT_EQ(ZQ_ERROR_VM_INCLOUD_BACKUP_FAILED, ZQ_ERROR_VM_INCLOUD_BEGIN);
    EXPECT_EQ(ZQ_ERROR_VM_SMARTX_BACKUP_FAILED, ZQ_ERROR_VM_SMARTX_BEGIN);
    EXPECT_EQ(ZQ_ERROR_JVX_FAILURE, ZQ_ERROR_JVX_BEGIN);
    // This code lies above ZQ_ERROR_VM_BEGIN2 (10000), and RangeOf still counts it as VM.
    EXPECT_EQ(ZQ_ERROR_VM_SMARTX_BACKUP_DATASTORE_NOT_FOUND, 100021);
    EXPECT_EQ(ZQ_ERROR_OS_LINUX_FAILURE, ZQ_ERROR_OS_LINUX_BEGIN);
    EXPECT_EQ(ZQ_ERROR_DB_DM_FAILURE, ZQ_ERROR_DB_DM_BEGIN);
    EXPECT_EQ(ZQ_ERROR_PARAM_INVALID, 250);
    EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UNKOWN, 6046);
    EXPECT_EQ(ZQ_ERROR_HA_CLIENT_UNKOWN_MESSAGE, 6047);
    EXPECT_EQ(ZQ_ERROR_HA_TASK_CLIENT_RES_NOT_AVAILIABLE, 6085);
    // The P2V base exists even though the table has no P2V row.
    EXPECT_EQ(ZQ_ERROR_P2V_BEGIN, 8000);
    EXPECT_EQ(ZQ_ERROR_VM_BEGIN2, 10000);
}

// One expected row: a code with its English, Simplified and Traditional texts. It is reused for
// the web table below.
struct GivenRow {
    int code;
    const char* en;
    const char* cn;
    const char* tw;
};

TEST(ZqErrorTable, GivenTextsInAllThreeLanguages) {
    const GivenRow rows[] = {
        {0, "General success", "成功", "成功"},
        {1, "General failure", "失败", "失敗"},
        {250, "Parameter error", "参数错误", "無效參數"},
        {251, "Wrong type of parameter", "参数类型不匹配", "參數類型不匹配"},
        {252, "Wrong number of parameters", "参数个数不匹配", "參數個數不匹配"},
        {6000, "General error for HA", "HA错误", "HA錯誤"},
        // Traditional column repeating the Simplified text.
        {6014, "Mount storage fail", "挂载存储失败", "挂载存储失败"},
        {6038, "Umount storage fail,the device is in use.", "磁盘使用中，无法解挂载磁盘",
         "磁盤使用中，無法解掛載磁盤"},
        {6046, "Client unknown type error", "客户端未知类型错误", "客戶端未知類型錯誤"},
        {6047, "Client parse message error", "客户端解析消息错误", "用戶端解析消息錯誤"},
        // Traditional text with its leading blank.
        {6077, "File system not support", "镜像存储不支持该文件系统类型",
         " 鏡像存儲不支持該檔案系統類型"},
        {6085, "The task host resource is not availiable", "任务主机资源不可用",
         "任務主機資源不可用"},
        {6087, "The client double link is not avaliable", "主机双链路連接不可用",
         "主機雙鏈路狀態不可用"},
        {6092, "client resource is abnormal", "客户端资源异常", "客戶端資源異常"},
    };
    for (const GivenRow& r : rows) {
        // SCOPED_TRACE tags every failure inside the loop with the code being checked.
        SCOPED_TRACE(r.code);
        EXPECT_EQ(ZQ_ERROR_TO_STRING(r.code, ZQ_ERROR_LANG_EN), r.en);
        EXPECT_EQ(ZQ_ERROR_TO_STRING(r.code, ZQ_ERROR_LANG_CN), r.cn);
        EXPECT_EQ(ZQ_ERROR_TO_STRING(r.code, ZQ_ERROR_LANG_TW), r.tw);
    }
}

TEST(ZqErrorTable, RowsWithoutTranslationUseTheirEnglishText) {
    // Language 0 and language 1 both give the English text for this row.
    EXPECT_EQ(ZQ_ERROR_TO_STRING(100021, 0), "Backup iSCSI datastore not found");
    EXPECT_EQ(ZQ_ERROR_TO_STRING(100021, 1), "Backup iSCSI datastore not found");
    // For 9005 the English and Traditional lookups agree, and the text is not empty.
    EXPECT_EQ(ZQ_ERROR_TO_STRING(9005, 0), ZQ_ERROR_TO_STRING(9005, 2));
    EXPECT_NE(ZQ_ERROR_TO_STRING(9005, 0), "");
    EXPECT_NE(ZQ_ERROR_TO_STRING(ZQ_ERROR_NETWORK_TIMEOUT, 0), "");
}

// Codes 0 and 250 show that language 0 selects English, 1 Simplified and 2 Traditional. Any other
// value falls back to English, including negative ones.
TEST(ZqErrorTable, LanguageSelection) {
    EXPECT_EQ(ZQ_ERROR_TO_STRING(0, 0), "General success");
    EXPECT_EQ(ZQ_ERROR_TO_STRING(0, 1), "成功");
    EXPECT_EQ(ZQ_ERROR_TO_STRING(0, 2), "成功");
    EXPECT_EQ(ZQ_ERROR_TO_STRING(250, 2), "無效參數");
    EXPECT_EQ(ZQ_ERROR_TO_STRING(250, 1), "参数错误");
    for (int lang : {3, 7, -1, 100}) {
        EXPECT_EQ(ZQ_ERROR_TO_STRING(6046, lang), "Client unknown type error") << lang;
    }
}

TEST(ZqWebErrorTable, SevenRowsTheLookupNeverSearches) {
    const GivenRow rows[] = {
        {0, "general success", "成功", "成功"},
        {-1, "database operation failed", "数据库操作失败", "數據庫操作失敗"},
        {-2, "network connect failed", "网络连接失败", "網絡連接失敗"},
        {-3, "server handle time out", "服务器超时", "服務器超時"},
        {-4, "call function failed", "函数调用失败", "函數調用失敗"},
        {-5, "strategy insert failed", "策略写入失败", "策略寫入失敗"},
        {-6000, "the job name is repeated, please replace it", "作业名重复，请更换", "作业名重複，請更換"},
    };
    // ASSERT stops the test before rows[i] could be read past its seven entries.
    ASSERT_EQ(ZQ_WEB_ERROR_MSG_COUNT, 7);
    for (int i = 0; i < ZQ_WEB_ERROR_MSG_COUNT; ++i) {
        SCOPED_TRACE(rows[i].code);
        EXPECT_EQ(G_WebErrorMsgs[i].error_code, rows[i].code);
        // The table fields are char pointers, so STREQ compares their text, where EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(G_WebErrorMsgs[i].error_msg, rows[i].en);
        EXPECT_STREQ(G_WebErrorMsgs[i].error_msg_cn, rows[i].cn);
        EXPECT_STREQ(G_WebErrorMsgs[i].error_msg_tw, rows[i].tw);
    }
    // Its code 0 is not the error table's row 0.
    EXPECT_EQ(ZQ_ERROR_TO_STRING(0, ZQ_ERROR_LANG_EN), "General success");
}

TEST(ZqErrorTable, UnknownAndNegativeCodesGiveEmptyText) {
    // These are negative web-table codes, base values and neighbours of codes that have rows (2,
    // 6093, 100022, 10021). None of them has a row of its own, so each gives empty text in both
    // languages.
    for (int code : {-1, -6000, 1650, 9000, 10000, 10020, 2, 10021, 8000, 6093, 100022}) {
        EXPECT_EQ(ZQ_ERROR_TO_STRING(code, 0), "") << code;
        EXPECT_EQ(ZQ_ERROR_TO_STRING(code, 1), "") << code;
    }
}

}  // namespace
