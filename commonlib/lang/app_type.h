// The application types, object types and subtypes that the whole system
// shares (the application type selects the service name, the configuration
// prefix and the counter tasks; object types tag what a monitored object is).
#pragma once

#include <cstdint>

namespace vondle::lang {

inline constexpr int32_t APP_TYPE_ALL = 0;
inline constexpr int32_t APP_TYPE_JAVA = 1;
inline constexpr int32_t APP_TYPE_NODE = 2;
inline constexpr int32_t APP_TYPE_PYTHON = 3;
inline constexpr int32_t APP_TYPE_PHP = 4;
inline constexpr int32_t APP_TYPE_URL_ADM = 5;
inline constexpr int32_t APP_TYPE_QVR = 6;
inline constexpr int32_t APP_TYPE_DOTNET = 7;
inline constexpr int32_t APP_TYPE_GO = 8;
inline constexpr int32_t APP_TYPE_WEB_CHECK = 9;
inline constexpr int32_t APP_TYPE_OTEL = 10;
inline constexpr int32_t APP_TYPE_QVR_PYTHON = 20;
inline constexpr int32_t APP_TYPE_QVR_PHP = 21;
inline constexpr int32_t APP_TYPE_QVR_DOTNET = 22;
inline constexpr int32_t APP_TYPE_QVR_GO = 23;
inline constexpr int32_t APP_TYPE_OSS = 30;
inline constexpr int32_t APP_TYPE_OSS_LOG = 31;
inline constexpr int32_t APP_TYPE_OSS_SBOM = 32;

inline constexpr int32_t OTYPE_AP = 1;
inline constexpr int32_t OTYPE_SM = 2;
inline constexpr int32_t OTYPE_DB = 4;
inline constexpr int32_t OTYPE_VR = 8;
inline constexpr int32_t OTYPE_CL = 16;
inline constexpr int32_t OTYPE_QVR = 17;
inline constexpr int32_t OTYPE_WC = 18;

inline constexpr int32_t SUBTYPE_OSS = 0;
inline constexpr int32_t SUBTYPE_OSS_LOG = 1;
inline constexpr int32_t SUBTYPE_LOG_FLUENT_BIT_AGENT = 1;

}  // namespace vondle::lang
