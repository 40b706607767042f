// The values of a queue row as input: a row another program, an older
// version or a damaged disk wrote may hold anything. Each value is checked
// against its range as it is read; one out of range is read as 0 (a status
// as waiting) and makes the row damaged, so that no arithmetic on it can
// overflow and the row is reported, kept and left alone.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MessageQueueInterface.h"
#include "NoticeRequest.h"

namespace mailagent {

// 9999-12-31T23:59:59Z: far past any clock, far below any overflow.
inline constexpr std::int64_t kLatestStoredTime = 253402300799;

// The texts of a damaged row, for the queue view and the log.
std::string DamagedRowResponse(const std::string& damage);

class RowReader {
public:
    explicit RowReader(sqlite3_stmt* row) : row_(row) {}

    // Seconds of the system clock, 0 to kLatestStoredTime.
    std::int64_t Time(int column, const char* name);
    // A message id, 1 to UINT32_MAX.
    std::uint32_t Id(int column, const char* name);
    // 0 to UINT32_MAX.
    std::uint32_t Count(int column, const char* name);
    // 0 delivered, 1 waiting, 2 failed.
    std::int32_t Status(int column, const char* name);
    MessageOutcome Outcome(int column, const char* name);
    std::string Bytes(int column);
    // A list as the store encodes it; one that does not decode to its end is damage.
    std::vector<std::string> List(int column, const char* name);
    // The request a message was spooled under (NoticeColumn.h); the default
    // for NULL. One that does not decode is damage: a guess could send
    // notices the sender refused, or none that were due.
    NoticeRequest Notices(int column, const char* name);
    bool IsNull(int column) const { return sqlite3_column_type(row_, column) == SQLITE_NULL; }

    bool Damaged() const { return !damage_.empty(); }
    // The first value out of range: "last_attempt 9223372036854775807 is out of range".
    const std::string& Damage() const { return damage_; }

private:
    std::int64_t Number(int column, const char* name, std::int64_t lowest, std::int64_t highest,
                        std::int64_t otherwise);
    void Note(const std::string& what);

    sqlite3_stmt* row_;
    std::string damage_;
};

// A list as queue_rows::EncodeList writes it; false when `encoded` is not
// one to its very end.
bool DecodeWholeList(const std::string& encoded, std::vector<std::string>& items);

}  // namespace mailagent
