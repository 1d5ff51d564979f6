/*
 * Tests that Schema::from_database reads the engine's catalogue into a TableDefinition for each
 * user table: its columns, a data type for each, foreign keys and indexes, plus a verdict on
 * whether each key's parent key exists. The per-table queries query_columns, query_foreign_keys
 * and query_indexes are also called directly on a handle. Most tests build a fresh in-memory
 * database through schema_from_sql. Others take the raw sqlite3 handle and install a progress
 * handler or an authorizer to make catalogue statements fail, or open their own handle with
 * foreign-key enforcement left off. The identifier helpers that match names without regard to
 * ASCII letter case are tested here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/identifier.h"
#include "schema_fixtures.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::schema_from_sql;
using ::testing::ElementsAre;

TEST(SchemaLoading, EmptyDatabaseGivesEmptySchema) {
    // A default-constructed Schema is also empty.
    EXPECT_TRUE(schema_from_sql("").tables.empty());
    EXPECT_TRUE(Schema().tables.empty());
}

TEST(SchemaLoading, OnlyUserTablesAreLoaded) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE Plant (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT);
        CREATE VIEW PlantView AS SELECT * FROM Plant;
        CREATE INDEX PlantLabel ON Plant(label);
        CREATE TRIGGER PlantTrigger AFTER INSERT ON Plant BEGIN SELECT 1; END;
        CREATE TABLE sqlitedata (x INTEGER);
        CREATE TABLE SQLiteX1 (x INTEGER);
        CREATE TABLE SQLiteRun (x INTEGER);
        CREATE TABLE sqlite (x INTEGER);
        CREATE INDEX sqlitedata_x ON sqlitedata(x);
        ANALYZE;
    )");
    // The engine's own tables, sqlite_sequence and sqlite_stat1, are left out; a name that merely
    // begins with "sqlite" is a user's.
    EXPECT_THAT(schema.table_names(), ElementsAre("Plant", "SQLiteRun", "SQLiteX1", "sqlite", "sqlitedata"));
}

TEST(SchemaLoading, DeclaredTypesMapToDataTypes) {
    struct Case {
        const char* declared;
        const char* column;
        DataType expected;
    };
    const Case cases[] = {
        {"INTEGER", "count", DataType::INTEGER},       {"REAL", "cost", DataType::REAL},
        {"TEXT", "name", DataType::TEXT},              {"TEXT", "date_start", DataType::DATE_TIME},
        {"TEXT", "date_", DataType::DATE_TIME},        {"TEXT", "Date_start", DataType::TEXT},
        {"TEXT", "datestart", DataType::TEXT},         {"TEXT", "start_date", DataType::TEXT},
        {"INTEGER", "date_count", DataType::INTEGER},  {"DATE_TIME", "moment", DataType::DATE_TIME},
    };
    for (const auto& c : cases) {
        const Schema schema = schema_from_sql(std::string("CREATE TABLE T (") + c.column + " " + c.declared + ");");
        EXPECT_EQ(schema.get_data_type("T", c.column), c.expected) << c.declared << " " << c.column;
    }
}

TEST(SchemaLoading, OtherDeclaredTypesFailTheLoad) {
    for (const char* declared : {"INT", "BIGINT", "VARCHAR(20)", "DATETIME", "date_time", "Int", ""}) {
        // Only "Int" is reported in another spelling; "date_time" and the empty type are reported
        // as written.
        const std::string reported = std::string(declared) == "Int" ? "INT" : declared;
        EXPECT_EQ(error_message([&] { schema_from_sql(std::string("CREATE TABLE T (x ") + declared + ");"); }),
                  "Unknown data type: " + reported);
    }
    // The engine itself reports its standard type names in upper case, whatever the spelling.
    EXPECT_EQ(schema_from_sql("CREATE TABLE T (x integer, y Text);").get_data_type("T", "y"), DataType::TEXT);
}

TEST(SchemaLoading, ColumnRecords) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE T (id INTEGER PRIMARY KEY, zeta TEXT DEFAULT 'abc', alpha INTEGER NOT NULL DEFAULT 0,
                        Mid REAL DEFAULT NULL);
        CREATE TABLE Pair (a INTEGER, b INTEGER, c TEXT, PRIMARY KEY (a, b));
    )");
    const TableDefinition& table = *schema.get_table("T");
    EXPECT_EQ(table.name, "T");
    // column_order keeps declaration order, while the columns map at 562 iterates in byte order,
    // so "Mid" comes before "alpha".
    EXPECT_THAT(table.column_order, ElementsAre("id", "zeta", "alpha", "Mid"));
    std::vector<std::string> map_order;
    for (const auto& [name, column] : table.columns) {
        EXPECT_EQ(name, column.name);
        map_order.push_back(name);
    }
    EXPECT_THAT(map_order, ElementsAre("Mid", "alpha", "id", "zeta"));

    const ColumnDefinition& id = *table.get_column("id");
    EXPECT_TRUE(id.primary_key);
    EXPECT_FALSE(id.not_null);  // the catalogue reports no NOT NULL for a rowid key
    EXPECT_EQ(id.default_value, std::nullopt);
    // default_value holds the default's SQL text, quotes included; DEFAULT NULL gives the text
    // "NULL", while a column with no DEFAULT gives nullopt.
    EXPECT_EQ(table.get_column("zeta")->default_value, "'abc'");
    EXPECT_EQ(table.get_column("alpha")->default_value, "0");
    EXPECT_TRUE(table.get_column("alpha")->not_null);
    EXPECT_EQ(table.get_column("Mid")->default_value, "NULL");

    const TableDefinition& pair = *schema.get_table("Pair");
    // Each column of a composite primary key is marked as a key column.
    EXPECT_TRUE(pair.get_column("a")->primary_key);
    EXPECT_TRUE(pair.get_column("b")->primary_key);
    EXPECT_FALSE(pair.get_column("c")->primary_key);
}

TEST(SchemaLoading, ForeignKeys) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE P (x INTEGER, y INTEGER, PRIMARY KEY (x, y));
        CREATE TABLE Q (id INTEGER PRIMARY KEY);
        CREATE TABLE C (a INTEGER, b INTEGER, q INTEGER,
                        FOREIGN KEY (a, b) REFERENCES P(x, y) ON DELETE CASCADE ON UPDATE SET NULL,
                        FOREIGN KEY (q) REFERENCES Q ON DELETE SET DEFAULT);
    )");
    const auto& keys = schema.get_table("C")->foreign_keys;
    // Three records: the two-column key gives one record per column, plus one for q.
    ASSERT_EQ(keys.size(), 3u);
    // The engine lists the most recently declared constraint first.
    const auto find = [&](const std::string& from) {
        return *std::find_if(keys.begin(), keys.end(), [&](const auto& key) { return key.from_column == from; });
    };
    const ForeignKeyDefinition a = find("a");
    const ForeignKeyDefinition b = find("b");
    const ForeignKeyDefinition q = find("q");
    EXPECT_EQ(a.to_table, "P");
    EXPECT_EQ(a.to_column, "x");
    EXPECT_EQ(b.to_column, "y");
    EXPECT_EQ(a.on_delete, "CASCADE");
    EXPECT_EQ(b.on_update, "SET NULL");
    EXPECT_EQ(q.to_table, "Q");
    // REFERENCES Q names no column, so to_column is empty; with no ON UPDATE clause, on_update
    // reads "NO ACTION".
    EXPECT_EQ(q.to_column, "");
    EXPECT_EQ(q.on_update, "NO ACTION");
    EXPECT_EQ(q.on_delete, "SET DEFAULT");
}

TEST(SchemaLoading, Indexes) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE T (id INTEGER PRIMARY KEY, label TEXT UNIQUE, a INTEGER, b INTEGER);
        CREATE INDEX by_expression ON T(a, b + 1, b);
        CREATE INDEX "odd-name" ON T(a);
        CREATE INDEX "odd name" ON T(b);
        CREATE TABLE K (id INTEGER PRIMARY KEY DESC, x TEXT);
    )");
    const auto& indexes = schema.get_table("T")->indexes;
    // Four indexes exist on T but only two are listed: by_expression and the automatic one for
    // UNIQUE label; the two whose names break the identifier rule are left out.
    ASSERT_EQ(indexes.size(), 2u);
    const auto& expression = indexes[0].name == "by_expression" ? indexes[0] : indexes[1];
    const auto& unique = indexes[0].name == "by_expression" ? indexes[1] : indexes[0];
    EXPECT_FALSE(expression.unique);
    // The expression "b + 1" has no column name and is dropped, leaving a and b.
    EXPECT_THAT(expression.columns, ElementsAre("a", "b"));
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(unique.name.rfind("sqlite_autoindex_", 0), 0u);
    EXPECT_TRUE(unique.unique);
    EXPECT_FALSE(unique.primary_key);
    EXPECT_THAT(unique.columns, ElementsAre("label"));

    // A rowid key has no index of its own; a DESC key is stored apart, under an index.
    const auto& key_indexes = schema.get_table("K")->indexes;
    ASSERT_EQ(key_indexes.size(), 1u);
    // The DESC key's own index is flagged as the primary key and covers id.
    EXPECT_TRUE(key_indexes[0].primary_key);
    EXPECT_THAT(key_indexes[0].columns, ElementsAre("id"));
}

TEST(SchemaLoading, KeywordNamesAreQuotedInCatalogueStatements) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE "Order" (id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE);
        CREATE TABLE "Group" (id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES "Order"(id));
        CREATE TABLE "Set" (x INTEGER);
        CREATE TABLE "Values" (y REAL);
        CREATE UNIQUE INDEX "Index" ON "Values"(y);
    )");
    // Keyword names load unquoted; the catalogue statements quote them when they ask about these
    // tables.
    EXPECT_THAT(schema.table_names(), ElementsAre("Group", "Order", "Set", "Values"));
    EXPECT_THAT(schema.get_table("Order")->column_order, ElementsAre("id", "label"));
    EXPECT_EQ(schema.get_table("Group")->foreign_keys.at(0).to_table, "Order");
    const auto& index = schema.get_table("Values")->indexes.at(0);
    EXPECT_EQ(index.name, "Index");
    EXPECT_THAT(index.columns, ElementsAre("y"));
}

TEST(SchemaLoading, InvalidTableNames) {
    // A name breaking the identifier rule throws during loading instead of being skipped.
    EXPECT_EQ(error_message([] { schema_from_sql(R"(CREATE TABLE "my-table" (x INTEGER);)"); }),
              "Cannot query columns: invalid table name: my-table");
    Database db(":memory:", quiet_options());
    sqlite3* handle = db.impl().db;
    EXPECT_EQ(error_message([&] { Schema::query_foreign_keys(handle, "a b"); }),
              "Cannot query foreign keys: invalid table name: a b");
    EXPECT_EQ(error_message([&] { Schema::query_indexes(handle, "x.y"); }),
              "Cannot query indexes: invalid table name: x.y");
    // A valid name of a table that does not exist simply has nothing.
    EXPECT_TRUE(Schema::query_columns(handle, "Missing").empty());
}

// Interrupts every statement as soon as it runs, so every catalogue step fails.
int interrupt_everything(void*) {
    // A progress handler that returns nonzero interrupts the running statement.
    return 1;
}

TEST(SchemaLoading, FailedStepThrowsInsteadOfGivingAPartialList) {
    Database db(":memory:", quiet_options());
    db.execute_raw("CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE);");
    sqlite3* handle = db.impl().db;
    // With an interval of 1 the handler runs almost at once, so every statement stops before it
    // yields a row.
    sqlite3_progress_handler(handle, 1, interrupt_everything, nullptr);
    EXPECT_EQ(error_message([&] { Schema::from_database(handle); }), "Failed to query table names: interrupted");
    EXPECT_EQ(error_message([&] { Schema::query_columns(handle, "Plant"); }),
              "Failed to query columns for table 'Plant': interrupted");
    EXPECT_EQ(error_message([&] { Schema::query_foreign_keys(handle, "Plant"); }),
              "Failed to query foreign keys for table 'Plant': interrupted");
    EXPECT_EQ(error_message([&] { Schema::query_indexes(handle, "Plant"); }),
              "Failed to query indexes for table 'Plant': interrupted");
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    // Once the handler is removed, the same handle loads both columns, so the failures did not
    // depend on the table.
    EXPECT_EQ(Schema::from_database(handle).get_table("Plant")->columns.size(), 2u);
}

// Refuses to prepare the one kind of statement named in `denied`: a pragma by name, or "select".
int deny_statement(void* denied, int action, const char* name, const char*, const char*, const char*) {
    // The user-data pointer is the address of a std::string kept alive by the caller.
    const std::string& kind = *static_cast<const std::string*>(denied);
    if ((action == SQLITE_PRAGMA && name != nullptr && kind == name) || (action == SQLITE_SELECT && kind == "select")) {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

TEST(SchemaLoading, CatalogueStatementsThatCannotBePrepared) {
    struct Case {
        std::string denied;
        std::string error;  // empty: the load goes on quietly
    };
    // Failing to prepare the table list, table_info or foreign_key_list throws; failing index_list
    // or index_info only leaves the index data out.
    const Case cases[] = {
        {"select", "Failed to query table names"},
        {"table_info", "Failed to query columns for table: Plant"},
        {"foreign_key_list", "Failed to query foreign keys for table: Plant"},
        {"index_list", ""},
        {"index_info", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.denied);
        Database db(":memory:", quiet_options());
        db.execute_raw("CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE);");
        sqlite3* handle = db.impl().db;
        std::string denied = c.denied;
        // Installed after the table is created, so only the catalogue statements are judged.
        sqlite3_set_authorizer(handle, deny_statement, &denied);
        if (!c.error.empty()) {
            EXPECT_EQ(error_message([&] { Schema::from_database(handle); }), c.error);
            continue;
        }
        // Without its list a table has no indexes; without its columns an index has none.
        const Schema schema = Schema::from_database(handle);
        const auto& indexes = schema.tables.at("Plant").indexes;
        if (c.denied == "index_list") {
            EXPECT_TRUE(indexes.empty());
        } else {
            // The automatic index for UNIQUE label is still listed with its unique flag, but
            // without the columns index_info would have given.
            ASSERT_EQ(indexes.size(), 1u);
            EXPECT_TRUE(indexes[0].unique);
            EXPECT_TRUE(indexes[0].columns.empty());
        }
        sqlite3_set_authorizer(handle, nullptr, nullptr);
    }
}

TEST(SchemaLoading, SeesOpenTransactionAndLeavesItOpen) {
    Database db(":memory:", quiet_options());
    db.begin_transaction();
    db.execute_raw("CREATE TABLE Plant (id INTEGER PRIMARY KEY);");
    // The load sees a table that is not yet committed and leaves the transaction open.
    const Schema schema = Schema::from_database(db.impl().db);
    EXPECT_TRUE(schema.has_table("Plant"));
    EXPECT_TRUE(db.in_transaction());
    db.rollback();
    // After the rollback a new load no longer finds Plant.
    EXPECT_FALSE(Schema::from_database(db.impl().db).has_table("Plant"));
}

TEST(SchemaLoading, ColumnLookUps) {
    const Schema schema = schema_from_sql("CREATE TABLE Plant (x REAL);");
    EXPECT_EQ(schema.get_data_type("Plant", "x"), DataType::REAL);
    // The lookups here match names exactly: "plant" and "X" are not found.
    EXPECT_EQ(error_message([&] { schema.get_data_type("plant", "x"); }), "Table not found in schema: plant");
    EXPECT_EQ(error_message([&] { schema.get_data_type("Plant", "y"); }), "Column 'y' not found in table 'Plant'");
    EXPECT_EQ(error_message([&] { schema.get_data_type("Plant", "X"); }), "Column 'X' not found in table 'Plant'");

    const TableDefinition& plant = *schema.get_table("Plant");
    EXPECT_EQ(plant.get_column("y"), nullptr);
    EXPECT_FALSE(plant.has_column("y"));
    EXPECT_EQ(plant.get_data_type("y"), std::nullopt);
    // get_column points into the columns map, not to a copy.
    EXPECT_EQ(plant.get_column("x"), &plant.columns.at("x"));
    EXPECT_EQ(plant.get_data_type("x"), DataType::REAL);
}

TEST(SchemaLoading, IdentifierRule) {
    // Letters, digits and underscores are accepted, a leading digit included.
    for (const char* valid : {"a_1", "_x", "9lives", "Plant"}) {
        EXPECT_TRUE(is_valid_identifier(valid)) << valid;
    }
    // Refused: the empty name, spaces, hyphens, dots, non-ASCII bytes and quote marks.
    for (const char* invalid : {"", "a b", "a-b", "a.b", "caf\xc3\xa9", "\"x\""}) {
        EXPECT_FALSE(is_valid_identifier(invalid)) << invalid;
    }
}

// Names written in SQL reach their declarations as the engine resolves them: ASCII letters
// without case, nothing else folded.
TEST(SchemaLoading, DeclaredNamesAreFoundWhateverTheLetterCase) {
    const Schema schema = schema_from_sql(R"(
        CREATE TABLE Fuel (id INTEGER PRIMARY KEY, Code INTEGER UNIQUE);
        CREATE TABLE Item (id INTEGER PRIMARY KEY, a INTEGER REFERENCES "fuel"(CODE), b INTEGER REFERENCES FUEL,
                           c INTEGER REFERENCES Fuel(code));
    )");
    const TableDefinition* fuel = schema.get_table("Fuel");
    EXPECT_EQ(find_declared_table(schema, "fUEL"), fuel);
    EXPECT_EQ(find_declared_table(schema, "Fuels"), nullptr);
    EXPECT_EQ(find_declared_column(*fuel, "code"), fuel->get_column("Code"));
    EXPECT_EQ(find_declared_column(*fuel, "cod"), nullptr);
    EXPECT_TRUE(same_identifier("Plant_Vector_X", "plant_vector_x"));
    // Only ASCII letters are folded; the upper-case and lower-case forms of a non-ASCII letter
    // still differ, and ascii_lower_case at 779 leaves such bytes as they are.
    EXPECT_FALSE(same_identifier("caf\xc3\xa9", "CAF\xc3\x89"));
    EXPECT_EQ(ascii_lower_case("AbC_\xc3\x89"), "abc_\xc3\x89");
    for (const auto& key : schema.get_table("Item")->foreign_keys) {
        SCOPED_TRACE(key.from_column);
        const ForeignKeyTarget target = find_foreign_key_target(schema, key);
        EXPECT_EQ(target.table, fuel);
        // Key b names only the table, so it resolves to Fuel's primary key id; a and c resolve to
        // Code whatever their spelling.
        EXPECT_EQ(target.column, key.from_column == "b" ? fuel->get_column("id") : fuel->get_column("Code"));
        EXPECT_TRUE(key.parent_key_found);
    }
}

// The engine's own verdict on each key's parent key, taken from statements it compiles: with
// enforcement on, a write of one column tells the keys apart; with it off, every key to the
// parent the table-wide check names is held responsible.
TEST(SchemaLoading, KeysWithoutAParentKeyAreMarked) {
    const char* const sql = R"(
        CREATE TABLE Zone (id INTEGER PRIMARY KEY, code INTEGER, name TEXT);
        CREATE UNIQUE INDEX zone_name ON Zone(name);
        CREATE TABLE Other (id INTEGER PRIMARY KEY);
        CREATE TABLE T (a INTEGER REFERENCES Zone(id), b INTEGER REFERENCES zone(CODE), c TEXT REFERENCES Zone(name),
                        d INTEGER REFERENCES Other(id), e INTEGER REFERENCES Other(missing));
    )";
    const auto marked = [](const Schema& schema) {
        std::vector<std::string> columns;
        for (const auto& key : schema.get_table("T")->foreign_keys) {
            if (!key.parent_key_found) {
                columns.push_back(key.from_column);
            }
        }
        std::sort(columns.begin(), columns.end());
        return columns;
    };
    // b points at code, which has no unique index, and e points at a column that does not exist; c
    // is fine through the unique index zone_name.
    EXPECT_THAT(marked(schema_from_sql(sql)), ElementsAre("b", "e"));

    // A raw handle, without the library's setup, so foreign-key enforcement stays at the engine's
    // default of off.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Zone (id INTEGER PRIMARY KEY, code INTEGER); CREATE TABLE Other (id INTEGER "
                           "PRIMARY KEY); CREATE TABLE T (a INTEGER REFERENCES Zone(id), b INTEGER REFERENCES "
                           "Zone(code), d INTEGER REFERENCES Other(id));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const Schema unenforced = Schema::from_database(db);
    sqlite3_close(db);
    // Both a and b point at Zone, so both are marked even though only b lacks a parent key; d,
    // which points at Other, is not.
    EXPECT_THAT(marked(unenforced), ElementsAre("a", "b"));
    // Zone declares no keys of its own.
    EXPECT_TRUE(schema_from_sql(sql).get_table("Zone")->foreign_keys.empty());
}

// Random parents and keys, each spelled in random letter case, against an oracle that asks the
// engine about one key at a time: a table holding that key alone, and an INSERT the engine must
// compile with every key checked. CORVANE_PARENT_KEY_CASES sets the number of schemas.
TEST(SchemaLoading, ParentKeyVerdictMatchesTheEngineKeyByKey) {
    // Column c carries NOCASE collation, so whether a unique index on c matches depends on the
    // collation that index uses.
    const char* const parent = "CREATE TABLE Parent (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT COLLATE NOCASE);";
    const char* const indexes[] = {
        "CREATE UNIQUE INDEX u_a ON Parent(a);",
        "CREATE UNIQUE INDEX u_b ON Parent(b);",
        "CREATE UNIQUE INDEX u_c ON Parent(c);",
        "CREATE UNIQUE INDEX u_b_nocase ON Parent(b COLLATE NOCASE);",
        "CREATE UNIQUE INDEX u_ab ON Parent(a, b);",
        "CREATE UNIQUE INDEX u_a_partial ON Parent(a) WHERE a > 0;",
        "CREATE INDEX i_b ON Parent(b);",
    };
    // An empty target means REFERENCES Parent with no column list, that is, its primary key; {"b",
    // "a"} lists the columns of u_ab in the other order.
    const std::vector<std::vector<std::string>> targets = {{}, {"id"}, {"a"}, {"b"}, {"c"}, {"a", "b"}, {"b", "a"}};
    const char* const from_env = std::getenv("CORVANE_PARENT_KEY_CASES");
    // 150 schemas unless the variable is set; a non-numeric value gives 0, so no schemas and
    // thresholds of 0.
    const int schemas = from_env != nullptr ? std::atoi(from_env) : 150;
    // A fixed seed gives the same schemas on every run.
    std::mt19937 random(43);
    // Upper-cases each letter with a chance of one half, for example "parent" could become
    // "PaReNt".
    const auto spelled = [&](std::string name) {
        for (char& c : name) {
            if (random() % 2 == 0) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        return name;
    };
    // With enforcement on, the INSERT of NULLs reports "foreign key mismatch" exactly when the
    // engine finds no usable parent key; with a matching key the NULLs pass. Failures to open or
    // create are not checked.
    const auto mismatch_alone = [](const std::string& parent_sql, const std::string& key_sql) {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db, ("PRAGMA foreign_keys = ON;" + parent_sql + "CREATE TABLE T (x, y, " + key_sql + ");").c_str(),
                     nullptr, nullptr, nullptr);
        char* message = nullptr;
        sqlite3_exec(db, "INSERT INTO T VALUES (NULL, NULL);", nullptr, nullptr, &message);
        const bool mismatch = message != nullptr && std::string(message).find("foreign key mismatch") == 0;
        sqlite3_free(message);
        sqlite3_close(db);
        return mismatch;
    };
    int keys_found = 0;
    int keys_missing = 0;
    for (int n = 0; n < schemas; ++n) {
        std::string parent_sql = parent;
        for (const char* index : indexes) {
            if (random() % 2 == 0) {
                parent_sql += index;
            }
        }
        std::string child = "CREATE TABLE T (id INTEGER PRIMARY KEY";
        std::string constraints;
        std::map<std::string, bool> expected;  // first column of each key -> the engine finds no parent key
        // One to three keys per schema.
        const int key_count = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < key_count; ++k) {
            const auto& target = targets[random() % targets.size()];
            // Appended, not concatenated: GCC 12 at -O3 misjudges `"literal" + std::string&&`.
            std::string first = "k";
            // The key's first column is named kNx, for example "k1x"; a two-column key adds kNy.
            first.append(std::to_string(k)).append("x");
            std::string from = first;
            std::string columns = first + " TEXT";
            std::string alone_from = "x";
            if (target.size() == 2) {
                from.append(", k").append(std::to_string(k)).append("y");
                columns.append(", k").append(std::to_string(k)).append("y TEXT");
                alone_from += ", y";
            }
            std::string to = spelled("parent");
            if (!target.empty()) {
                to.append("(").append(spelled(target[0]));
                if (target.size() == 2) {
                    to.append(", ").append(spelled(target[1]));
                }
                to.append(")");
            }
            child += ", " + columns;
            constraints += ", FOREIGN KEY (" + from + ") REFERENCES " + to;
            // Each key is judged alone against the same parent, and stored under its first
            // column's name.
            expected[first] = mismatch_alone(parent_sql, "FOREIGN KEY (" + alone_from + ") REFERENCES " + to);
        }
        const std::string sql = parent_sql + child + constraints + ");";
        SCOPED_TRACE(sql);
        const Schema schema = schema_from_sql(sql);
        for (const auto& key : schema.get_table("T")->foreign_keys) {
            // Maps either column of a key to its first column, for example "k1y" gives "k1" + "x"
            // = "k1x"; this holds because k stays below 10.
            const std::string first = key.from_column.substr(0, 2) + "x";
            EXPECT_EQ(key.parent_key_found, !expected.at(first)) << key.from_column;
            ++(key.parent_key_found ? keys_found : keys_missing);
        }
    }
    // Both verdicts came up, often.
    EXPECT_GE(keys_found, schemas / 2);
    // With 150 schemas, each verdict has to occur at least 75 times.
    EXPECT_GE(keys_missing, schemas / 2);
}

}  // namespace
}  // namespace corvane
