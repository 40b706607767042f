/*
 * Turns the columns of one SQLite result row into checked values. Integers pass one type and range
 * check, lists and notice requests go through DecodeWholeList. A bad value is noted and reading
 * goes on, so a caller reads its columns first, then asks Damaged before using them.
 */
#include "QueueRowReader.h"

#include <charconv>
#include <optional>

#include "NoticeColumn.h"

namespace mailagent {

std::string DamagedRowResponse(const std::string& damage)
{
    return "the queue row is damaged (" + damage + "); it is kept and not delivered";
}

std::int64_t RowReader::Number(int column, const char* name, std::int64_t lowest, std::int64_t highest,
                               std::int64_t otherwise)
{
    // Checked before the read, as sqlite3_column_int64 would turn NULL or a text such as abc into
    // 0, which is in range for a time.
    if (sqlite3_column_type(row_, column) != SQLITE_INTEGER) {
        Note(std::string(name) + " is not an integer");
        return otherwise;
    }
    const std::int64_t value = sqlite3_column_int64(row_, column);
    if (value < lowest || value > highest) {
        Note(std::string(name) + " " + std::to_string(value) + " is out of range");
        return otherwise;
    }
    return value;
}

void RowReader::Note(const std::string& what)
{
    if (damage_.empty())
        damage_ = what;
}

std::int64_t RowReader::Time(int column, const char* name)
{
    return Number(column, name, 0, kLatestStoredTime, 0);
}

std::uint32_t RowReader::Id(int column, const char* name)
{
    // The range keeps the cast from wrapping: 4294967297 would become id 1, but is noted and read
    // as 0.
    return static_cast<std::uint32_t>(Number(column, name, 1, UINT32_MAX, 0));
}

std::uint32_t RowReader::Count(int column, const char* name)
{
    return static_cast<std::uint32_t>(Number(column, name, 0, UINT32_MAX, 0));
}

std::int32_t RowReader::Status(int column, const char* name)
{
    return static_cast<std::int32_t>(Number(column, name, 0, 2, 1));
}

MessageOutcome RowReader::Outcome(int column, const char* name)
{
    return static_cast<MessageOutcome>(Number(column, name, static_cast<std::int64_t>(MessageOutcome::Waiting),
                                              static_cast<std::int64_t>(MessageOutcome::Removed), 0));
}

std::string RowReader::Bytes(int column)
{
    // The pointer is fetched before the size, since fetching may convert the value. NULL and an
    // empty blob both give an empty string.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row_, column));
    const int size = sqlite3_column_bytes(row_, column);
    return bytes == nullptr || size <= 0 ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

std::vector<std::string> RowReader::List(int column, const char* name)
{
    std::vector<std::string> items;
    // Items decoded before the bad part are still returned; only the note marks the list as cut
    // short.
    if (!DecodeWholeList(Bytes(column), items))
        Note(std::string(name) + " is not a list");
    return items;
}

NoticeRequest RowReader::Notices(int column, const char* name)
{
    if (IsNull(column))
        return {};
    std::vector<std::string> items;
    std::optional<NoticeRequest> request;
    if (DecodeWholeList(Bytes(column), items))
        request = NoticeRequestFromItems(items);
    if (!request)
        Note(std::string(name) + " is not a notice request");
    return request.value_or(NoticeRequest{});
}

bool DecodeWholeList(const std::string& encoded, std::vector<std::string>& items)
{
    items.clear();
    std::size_t at = 0;
    while (at < encoded.size()) {
        // In 3:a:b2:cd the first colon is at 1, so three bytes give a:b and the next item starts
        // at 5.
        const std::size_t colon = encoded.find(':', at);
        if (colon == std::string::npos || colon == at)
            return false;
        std::size_t size = 0;
        const auto [end, error] = std::from_chars(encoded.data() + at, encoded.data() + colon, size);
        // Digits must reach the colon exactly. The length is compared with the bytes left, because
        // adding it to the position first could wrap.
        if (error != std::errc() || end != encoded.data() + colon || size > encoded.size() - colon - 1)
            return false;
        items.push_back(encoded.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return true;
}

}  // namespace mailagent
