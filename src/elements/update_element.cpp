#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "database/database_impl.h"
#include "database/guards.h"
#include "database/type_validator.h"
#include "elements/element_writes.h"

namespace corvane {

namespace {

void require_element(Database::Impl& impl, const std::string& collection, int64_t id) {
    const Result found = run_cached(impl, "SELECT 1 FROM " + quote_identifier(collection) + " WHERE id = ?", {id});
    if (found.empty()) {
        throw std::runtime_error("Element not found: " + std::to_string(id) + " in collection '" + collection + "'");
    }
}

}  // namespace

void Database::update_element(const std::string& collection, int64_t id, const Element& element) {
    Impl& impl = *impl_;
    impl.logger->debug("Updating element {} in collection: {}", id, collection);
    require_collection(impl, collection, "update_element");
    if (!element.has_scalars() && !element.has_arrays()) {
        throw std::runtime_error("Cannot update_element: element must have at least one attribute to update");
    }

    // The element and the labels are looked up under the write lock of the transaction that
    // writes: another connection cannot delete either, and give its id to a new one, in between.
    // Inside a caller's transaction the look-ups are part of it, and the write is undone to its
    // savepoint when refused.
    TransactionGuard guard(impl, true);
    try {
        require_element(impl, collection, id);
        const ResolvedElement resolved = resolve_element(impl, collection, element);
        for (const auto& [name, value] : resolved.scalars) {
            impl.type_validator->validate_scalar("update_element", collection, name, value);
        }
        const GroupTableWrites arrays =
            check_element_arrays(impl, "update_element", collection, resolved.arrays, true);
        if (!resolved.scalars.empty()) {
            // ABORT overrides the table's own conflict clause: REPLACE would delete the element
            // that holds a value, IGNORE would skip the update.
            std::string sql = "UPDATE OR ABORT " + quote_identifier(collection) + " SET ";
            std::vector<Value> params;
            params.reserve(resolved.scalars.size() + 1);
            for (const auto& [name, value] : resolved.scalars) {
                if (!params.empty()) {
                    sql += ", ";
                }
                sql += quote_identifier(name) + " = ?";
                params.push_back(value);
            }
            sql += " WHERE id = ?";
            params.emplace_back(id);
            run_cached(impl, sql, params);
            require_one_change(impl.db, "update_element", WriteAction::UPDATE, collection);
        }
        insert_element_arrays(impl, "update_element", id, arrays, true);
        guard.commit();
    } catch (...) {
        guard.fail();
    }
    impl.logger->info("Updated element {} in {}", id, collection);
}

void Database::delete_element(const std::string& collection, int64_t id) {
    Impl& impl = *impl_;
    impl.logger->debug("Deleting element {} from collection: {}", id, collection);
    require_collection(impl, collection, "delete_element");
    // Two statements and no transaction of their own: the caller's transaction, if any, holds both.
    require_element(impl, collection, id);
    run_cached(impl, "DELETE FROM " + quote_identifier(collection) + " WHERE id = ?", {id});
    if (sqlite3_changes64(impl.db) != 1) {
        // Another connection may have deleted the element since the check: then it is not found.
        require_element(impl, collection, id);
        // A row a trigger kept must not pass for deleted; being one statement, it changed nothing.
        refuse_skipped_write("delete_element", WriteAction::DELETE, collection);
    }
    impl.logger->info("Deleted element {} from {}", id, collection);
}

}  // namespace corvane
