#pragma once
// The SQLite store's tables and statements, apart from the operations that use them
// (sqlite_storage.cpp): the layout, its version, the usage table made again from the data
// at every start, and the text of every prepared statement.

#include <cstddef>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::service::sqlite {

// Every prepared statement, by what it does.
enum class Sql : std::size_t {
    upsertPresence,
    selectUsers,
    selectOnlineUsers,
    insertMessage,
    selectMessages,
    deleteMessage,
    selectLeasable,
    selectLeased,
    setLease,
    renewLeases,
    selectSentId,
    upsertSentId,
    keepSentId,
    sweepSentIds,
    countMessages,
    upsertValue,
    selectValue,
    selectUsage,
    sumUsage,
    addUsage,
    selectPresenceStatus,
    selectValueSize,
    freePages,
    ping,
    begin,
    commit,
    rollback,
};
inline constexpr std::size_t kStatementCount = static_cast<std::size_t>(Sql::rollback) + 1;
const char* text(Sql statement) noexcept;

// Sets the connection up (WAL, synchronous writes, the busy timeout), creates the tables
// when missing, refuses a layout newer than this build's, and counts the usage table anew
// from the data: a database written by an earlier version lacks rows, and one edited by hand
// may disagree. Throws StorageError.
void openSchema(sqlite3* db, const std::string& path);

// Every text is stored as a blob: texts may hold NUL characters (a JSON string can), and
// SQLite leaves text with embedded NULs undefined. Blob comparison is a byte comparison,
// which is exactly the equality the service needs.
void bindText(sqlite3_stmt* stmt, int index, std::string_view text);
std::string column(sqlite3_stmt* stmt, int index);

}  // namespace velmora::service::sqlite
