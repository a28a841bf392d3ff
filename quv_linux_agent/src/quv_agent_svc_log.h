// Log lines of the service manager, its handlers and the script runner: module 4
// with an empty event and the success text, as every resource manager writes them.
#pragma once

#include "bl_log.h"
#include "quv_log_service.h"
#include "zq_common_error.h"

namespace quv {
const int kQUV_SVC_LOG_MODULE = QUV_STORAGE;
}  // namespace quv

#define QUV_SVC_LOG(level, ...)                                                               \
    CommonLog((level), quv::kQUV_SVC_LOG_MODULE, "", ZQ_ERROR_TO_STRING(0, 0), __FILE__, __LINE__, \
              __FUNCTION__, __VA_ARGS__)
