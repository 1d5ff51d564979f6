/*
 * Tests the Database's schema-introspection queries against a schema built to hit their edge
 * cases. The queries are the scalar column listing, single-column lookup, vector and set group
 * metadata, and group listings. The helpers build expected ScalarMetadata records, and fields()
 * turns each one into a tuple so that one equality check compares every field. Each lookup first
 * checks that the collection exists and refuses with a message naming the operation. An unknown
 * attribute or group gives its own message naming the collection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Plant.owner_id starts two foreign keys, one to Person and one to Plant. Zeta is capitalised to
// test byte ordering. The empty and bare groups have no value columns. The tags set keeps a
// vector_index column, Person has no groups, and Ghost_set_marks is a group table whose collection
// table does not exist.
const char* const metadata_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Person (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity REAL DEFAULT 0,
    status TEXT DEFAULT 'idle',
    owner_id INTEGER REFERENCES Person(id) ON DELETE SET NULL ON UPDATE CASCADE,
    date_built TEXT,
    FOREIGN KEY (owner_id) REFERENCES Plant(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_vector_Zeta (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zeta REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_alpha (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    alpha REAL NOT NULL DEFAULT 1.5,
    person_id INTEGER REFERENCES Person(id) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_empty (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER,
    tag TEXT,
    person_id INTEGER REFERENCES Person(id) ON DELETE CASCADE ON UPDATE CASCADE,
    UNIQUE (id, vector_index, tag)
);
CREATE TABLE Plant_set_bare (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    UNIQUE (id)
);
CREATE TABLE Plant_time_series_output (
    id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT,
    power REAL,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Ghost_set_marks (id INTEGER, mark TEXT, UNIQUE (id, mark));
)sql";

// Every field, so one comparison checks a whole record.
auto fields(const ScalarMetadata& m) {
    return std::make_tuple(m.name, static_cast<int>(m.data_type), m.not_null, m.primary_key, m.default_value,
                           m.is_foreign_key, m.references_collection, m.references_column);
}

// The defaults describe a nullable, non-key column with no default and no foreign key.
// default_value is the declared SQL text, so 'idle' keeps its quotes.
ScalarMetadata column(std::string name, DataType type, bool not_null = false, bool primary_key = false,
                      std::optional<std::string> default_value = std::nullopt) {
    ScalarMetadata metadata;
    metadata.name = std::move(name);
    metadata.data_type = type;
    metadata.not_null = not_null;
    metadata.primary_key = primary_key;
    metadata.default_value = std::move(default_value);
    return metadata;
}

// Takes the record by value and adds the foreign-key fields, so it wraps the result of column().
ScalarMetadata reference(ScalarMetadata metadata, std::string collection, std::string target_column) {
    metadata.is_foreign_key = true;
    metadata.references_collection = std::move(collection);
    metadata.references_column = std::move(target_column);
    return metadata;
}

void expect_columns(const std::vector<ScalarMetadata>& actual, const std::vector<ScalarMetadata>& expected) {
    // A size mismatch stops the check before indexing, so expected[i] is never read out of range.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // A failure message names both the index and the expected column name.
        EXPECT_EQ(fields(actual[i]), fields(expected[i])) << "column " << i << " (" << expected[i].name << ")";
    }
}

std::vector<std::string> group_names(const std::vector<GroupMetadata>& groups) {
    std::vector<std::string> names;
    for (const auto& group : groups) {
        names.push_back(group.group_name);
    }
    return names;
}

class AttributeMetadata : public ::testing::Test {
protected:
    // dir is declared before db, so its path exists when db's initializer runs, and db is
    // destroyed first.
    TempDir dir;
    Database db = Database::from_schema(
        dir.file("study.db"), test::write_file(dir.path() / "schema.sql", metadata_schema), quiet_options());

    // The target of the first foreign key the catalogue lists for the column.
    std::pair<std::string, std::string> first_reference(const std::string& table, const std::string& from) {
        for (const auto& row : db.execute("PRAGMA foreign_key_list(" + table + ")")) {
            if (row.get_string(3) == from) {
                return {*row.get_string(2), *row.get_string(4)};
            }
        }
        // Records the failure but returns an empty pair so the rest of the test still runs.
        ADD_FAILURE() << "no foreign key from " << from;
        return {};
    }
};

TEST_F(AttributeMetadata, EveryOperationRefusesWithoutSchema) {
    // An in-memory database opened without from_schema has no schema, so each operation refuses
    // with its own name in the message.
    Database bare(":memory:", quiet_options());
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"list_scalar_attributes", [&] { bare.list_scalar_attributes("Plant"); }},
        {"get_scalar_metadata", [&] { bare.get_scalar_metadata("Plant", "label"); }},
        {"get_vector_metadata", [&] { bare.get_vector_metadata("Plant", "alpha"); }},
        {"get_set_metadata", [&] { bare.get_set_metadata("Plant", "tags"); }},
        {"list_vector_groups", [&] { bare.list_vector_groups("Plant"); }},
        {"list_set_groups", [&] { bare.list_set_groups("Plant"); }},
    };
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(error_message(operation), std::string("Cannot ") + name + ": no schema loaded");
    }
}

TEST_F(AttributeMetadata, ScalarListingDescribesEveryColumnInDeclarationOrder) {
    // The expected target of owner_id is read from the catalogue rather than hard-coded, because
    // the catalogue's order decides which of the two keys is reported.
    const auto [owner_table, owner_column] = first_reference("Plant", "owner_id");
    expect_columns(db.list_scalar_attributes("Plant"),
                   {
                       // An INTEGER primary key is reported not null, though not declared so.
                       column("id", DataType::INTEGER, true, true),
                       column("label", DataType::TEXT, true),
                       column("capacity", DataType::REAL, false, false, "0"),
                       column("status", DataType::TEXT, false, false, "'idle'"),
                       // Two foreign keys start at owner_id: the catalogue's first one is reported.
                       reference(column("owner_id", DataType::INTEGER), owner_table, owner_column),
                       column("date_built", DataType::DATE_TIME),
                   });
    // Any INTEGER key column counts as not null; a key column of another type only when declared so.
    expect_columns(db.list_scalar_attributes("Plant_time_series_output"),
                   {reference(column("id", DataType::INTEGER, true, true), "Plant", "id"),
                    column("date_time", DataType::DATE_TIME, false, true), column("power", DataType::REAL)});
    // Collection lookup is case-sensitive: "plant" is refused even though Plant exists.
    EXPECT_EQ(error_message([&] { db.list_scalar_attributes("plant"); }),
              "Cannot list_scalar_attributes: collection not found: plant");
}

TEST_F(AttributeMetadata, OneScalar) {
    EXPECT_EQ(fields(db.get_scalar_metadata("Plant", "status")),
              fields(column("status", DataType::TEXT, false, false, "'idle'")));
    EXPECT_EQ(db.get_scalar_metadata("Plant", "owner_id").is_foreign_key, true);
    // A group table passes the guard, and its own foreign keys are consulted.
    EXPECT_EQ(fields(db.get_scalar_metadata("Plant_vector_alpha", "person_id")),
              fields(reference(column("person_id", DataType::INTEGER), "Person", "id")));
    // Column lookup is case-sensitive as well: "Capacity" does not match the declared "capacity".
    EXPECT_EQ(error_message([&] { db.get_scalar_metadata("Plant", "Capacity"); }),
              "Scalar attribute not found: 'Capacity' in collection 'Plant'");
    // An unknown collection is refused by the guard before any column is searched, which gives the
    // "Cannot ..." form of the message.
    EXPECT_EQ(error_message([&] { db.get_scalar_metadata("Nope", "label"); }),
              "Cannot get_scalar_metadata: collection not found: Nope");
}

// The engine resolves a key's target ignoring letter case; metadata names the collection and
// column as declared, which the collection guards then accept.
TEST(AttributeMetadataReferences, TargetsSpelledInAnotherCaseAreReportedAsDeclared) {
    TempDir dir;
    Database db = Database::from_schema(dir.file("study.db"), test::write_file(dir.path() / "schema.sql", R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Fuel (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, Code INTEGER UNIQUE);
CREATE TABLE Item (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    fuel_id INTEGER REFERENCES fuel(ID) ON DELETE SET NULL ON UPDATE CASCADE,
    fuel_code INTEGER REFERENCES "FUEL"(code) ON DELETE SET NULL ON UPDATE CASCADE,
    fuel_key INTEGER REFERENCES fUeL ON DELETE SET NULL ON UPDATE CASCADE
);
)sql"), quiet_options());
    // The five columns are id, label, fuel_id, fuel_code and fuel_key, so index 2 is fuel_id and
    // index 4 is fuel_key.
    const auto scalars = db.list_scalar_attributes("Item");
    ASSERT_EQ(scalars.size(), 5u);
    // fuel(ID) is reported as "Fuel" and "id", the spellings used in the CREATE TABLE statements,
    // not the spellings in the REFERENCES clause.
    EXPECT_EQ(fields(scalars[2]), fields(reference(column("fuel_id", DataType::INTEGER), "Fuel", "id")));
    EXPECT_EQ(fields(db.get_scalar_metadata("Item", "fuel_code")),
              fields(reference(column("fuel_code", DataType::INTEGER), "Fuel", "Code")));
    // A key that names no column reports none.
    EXPECT_EQ(fields(scalars[4]), fields(reference(column("fuel_key", DataType::INTEGER), "Fuel", "")));
    // Each reported target is passed back to a case-sensitive collection guard; a name kept as
    // "fuel" or "FUEL" would throw here.
    for (const auto& metadata : scalars) {
        if (metadata.is_foreign_key) {
            EXPECT_NO_THROW(db.list_scalar_attributes(*metadata.references_collection));
        }
    }
}

TEST_F(AttributeMetadata, VectorGroupLeavesOutItsKeysAndForeignKeys) {
    // The group name is the table name's suffix, and dimension_column is empty here.
    const GroupMetadata alpha = db.get_vector_metadata("Plant", "alpha");
    EXPECT_EQ(alpha.group_name, "alpha");
    EXPECT_EQ(alpha.dimension_column, "");
    // The id and vector_index columns are dropped. person_id stays as a plain column: value
    // columns carry no foreign-key fields. alpha keeps its NOT NULL flag and its default of 1.5.
    expect_columns(alpha.value_columns,
                   {column("alpha", DataType::REAL, true, false, "1.5"), column("person_id", DataType::INTEGER)});
    // A vector table with only key columns is still found as a group, with an empty column list.
    EXPECT_THAT(db.get_vector_metadata("Plant", "empty").value_columns, IsEmpty());

    EXPECT_EQ(error_message([&] { db.get_vector_metadata("Plant", "beta"); }),
              "Vector group not found: 'beta' in collection 'Plant'");
    // tags exists only as a set group, so the vector lookup cannot see it.
    EXPECT_EQ(error_message([&] { db.get_vector_metadata("Plant", "tags"); }),
              "Vector group not found: 'tags' in collection 'Plant'");
    EXPECT_EQ(error_message([&] { db.get_vector_metadata("Nope", "alpha"); }),
              "Cannot get_vector_metadata: collection not found: Nope");
}

TEST_F(AttributeMetadata, SetGroupKeepsItsVectorIndexColumn) {
    const GroupMetadata tags = db.get_set_metadata("Plant", "tags");
    EXPECT_EQ(tags.group_name, "tags");
    EXPECT_EQ(tags.dimension_column, "");
    // A set group keeps vector_index as an ordinary value column and drops only id. person_id
    // again reports no foreign-key fields.
    expect_columns(tags.value_columns, {column("vector_index", DataType::INTEGER), column("tag", DataType::TEXT),
                                        column("person_id", DataType::INTEGER)});
    EXPECT_THAT(db.get_set_metadata("Plant", "bare").value_columns, IsEmpty());

    // alpha is a vector group and is not found by the set lookup.
    EXPECT_EQ(error_message([&] { db.get_set_metadata("Plant", "alpha"); }),
              "Set group not found: 'alpha' in collection 'Plant'");
    // The collection is checked before the group, even when the group's table exists.
    EXPECT_EQ(error_message([&] { db.get_set_metadata("Ghost", "marks"); }),
              "Cannot get_set_metadata: collection not found: Ghost");
}

TEST_F(AttributeMetadata, GroupListingsInByteOrder) {
    const auto vectors = db.list_vector_groups("Plant");
    // Groups are listed in byte order, so "Zeta" precedes "alpha".
    EXPECT_THAT(group_names(vectors), ElementsAre("Zeta", "alpha", "empty"));
    expect_columns(vectors[0].value_columns, {column("zeta", DataType::REAL)});
    EXPECT_THAT(vectors[2].value_columns, IsEmpty());
    EXPECT_THAT(group_names(db.list_set_groups("Plant")), ElementsAre("bare", "tags"));

    // A collection with no group tables lists none, and so does an unknown collection: the listing
    // itself does not refuse an unknown name.
    EXPECT_THAT(db.list_vector_groups("Person"), IsEmpty());
    EXPECT_THAT(db.list_set_groups("Nope"), IsEmpty());
    // Group tables without their collection: the per-group look-up refuses and the listing fails with it.
    EXPECT_EQ(error_message([&] { db.list_set_groups("Ghost"); }),
              "Cannot get_set_metadata: collection not found: Ghost");
}

}  // namespace
}  // namespace corvane
