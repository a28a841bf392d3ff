// Log lines of the storage manager: module 4 with an empty event and the
// success text, as every resource manager writes them.
#pragma once

#include "bl_log.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

namespace quv {
const int kStorageInfo = bl::BL_LOG_LEVEL_INFO;
const int kStorageWarn = bl::BL_LOG_LEVEL_WARN;
const int kStorageError = bl::BL_LOG_LEVEL_ERROR;
}  // namespace quv

#define STORAGE_LOG(level, ...)                                                                   \
  CommonLog((level), quv::QUV_STORAGE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, __FUNCTION__, \
            __VA_ARGS__)
