#include "base/platform/zone.h"

#include <windows.h>

namespace base::platform {
namespace {

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

}  // namespace

int localOffsetSeconds(std::int64_t unixSeconds) {
  std::int64_t ticks = unixSeconds * kTicksPerSecond + kUnixEpochTicks;
  if (ticks < 0) return 0;
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&utcFile, &utc)) return 0;
  // The zone's rules for that year (daylight saving moves between years), not today's.
  TIME_ZONE_INFORMATION zone{};
  const TIME_ZONE_INFORMATION* rules = nullptr;
  if (GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) rules = &zone;
  if (!SystemTimeToTzSpecificLocalTime(rules, &utc, &local)) return 0;
  FILETIME localFile{};
  if (!SystemTimeToFileTime(&local, &localFile)) return 0;
  std::int64_t localTicks = (static_cast<std::int64_t>(localFile.dwHighDateTime) << 32) |
                            localFile.dwLowDateTime;
  return static_cast<int>((localTicks - ticks) / kTicksPerSecond);
}

}  // namespace base::platform
