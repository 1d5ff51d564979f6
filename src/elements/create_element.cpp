#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "database/database_impl.h"
#include "database/guards.h"
#include "database/type_validator.h"
#include "elements/element_writes.h"

namespace corvane {

int64_t Database::create_element(const std::string& collection, const Element& element) {
    Impl& impl = *impl_;
    impl.logger->debug("Creating element in collection: {}", collection);
    require_collection(impl, collection, "create_element");
    if (!element.has_scalars()) {
        throw std::runtime_error("Cannot create_element: element must have at least one scalar attribute");
    }

    // Labels are looked up under the write lock of the transaction that writes the row: another
    // connection cannot delete a referenced element and give its id to a new one in between.
    // Inside a caller's transaction the look-ups are part of it, and the write is undone to its
    // savepoint when refused.
    TransactionGuard guard(impl, true);
    int64_t id = 0;
    try {
        const ResolvedElement resolved = resolve_element(impl, collection, element);
        for (const auto& [name, value] : resolved.scalars) {
            impl.type_validator->validate_scalar("create_element", collection, name, value);
        }
        const GroupTableWrites arrays =
            check_element_arrays(impl, "create_element", collection, resolved.arrays, false);

        // ABORT overrides the table's own conflict clause: REPLACE would delete the element that
        // holds the value, IGNORE would skip the row.
        std::string sql = "INSERT OR ABORT INTO " + quote_identifier(collection) + " (";
        std::string placeholders;
        std::vector<Value> params;
        params.reserve(resolved.scalars.size());
        for (const auto& [name, value] : resolved.scalars) {
            if (!params.empty()) {
                sql += ", ";
                placeholders += ", ";
            }
            sql += quote_identifier(name);
            placeholders += "?";
            params.push_back(value);
        }
        sql += ") VALUES (" + placeholders + ")";
        run_cached(impl, sql, params);
        // An INSERT that a trigger ignored leaves the last rowid of an earlier insert behind; the
        // arrays would land on that element.
        require_one_change(impl.db, "create_element", WriteAction::INSERT, collection);

        id = sqlite3_last_insert_rowid(impl.db);
        impl.logger->debug("Inserted element with id: {}", id);

        insert_element_arrays(impl, "create_element", id, arrays, false);
        guard.commit();
    } catch (...) {
        guard.fail();
    }
    impl.logger->info("Created element {} in {}", id, collection);
    return id;
}

}  // namespace corvane
