#include "storage_factory.hpp"

#include "postgres_storage.hpp"
#include "sqlite_storage.hpp"

namespace velmora::service {

bool isPostgresUri(std::string_view where) noexcept {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Storage> openStorage(const std::string& where, Clock clock, StorageLimits limits) {
    if (isPostgresUri(where)) return std::make_unique<PostgresStorage>(where, std::move(clock), limits);
    return std::make_unique<SqliteStorage>(where, std::move(clock), limits);
}

}  // namespace velmora::service
