#pragma once
// Which store a --db argument selects, above both stores, so that neither the interface
// nor either store knows the other.

#include <memory>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace velmora::service {

// Where the state lives: a libpq connection URI ("postgresql://..." or "postgres://...")
// selects PostgreSQL, anything else names a SQLite file (":memory:" keeps nothing). Creates
// the schema when missing. Throws StorageError when the database cannot be opened or
// reached, or holds a schema newer than this build knows.
bool isPostgresUri(std::string_view where) noexcept;
std::unique_ptr<Storage> openStorage(const std::string& where, Clock clock = systemClockMs,
                                     StorageLimits limits = {});

}  // namespace velmora::service
