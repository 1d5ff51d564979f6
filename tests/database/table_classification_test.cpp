/*
 * Tests Schema's table classification and group-table look-ups. The predicates and parent
 * extraction run on a default Schema because only the characters of the name decide them. Listings
 * and find_* look-ups run on schemas that schema_of builds from table names and column lists. The
 * cases pin down byte-wise ordering, case-sensitive matching, the empty name, names that carry two
 * kind infixes, and the exact error texts the find_* methods throw when nothing matches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/schema.h"
#include "schema_fixtures.h"

namespace corvane {
namespace {

using test::schema_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row gives the answers of the five predicates for one name. is_group_table must agree with
// the matching predicate for each of the three kinds, and refuses the out-of-range kind 3. For
// example, "Plant_time_series_files_x" does not end in the files suffix, so it is a time series
// table and not the files table. "Plant_settings" contains "_set" but not "_set_", so it matches
// no kind and, having an underscore, is not a collection either.
TEST(TableClassification, PredicatesLookOnlyAtTheName) {
    struct Case {
        const char* name;
        bool collection, vector, set, time_series, files;
    };
    // A name with no underscore counts as a collection, the empty name included. The infixes are
    // compared byte-wise, so "Plant_Vector_x" matches nothing. One name can be both a vector and a
    // set table when it holds both infixes.
    const Case cases[] = {
        {"Plant", true, false, false, false, false},
        {"Configuration", true, false, false, false, false},
        {"", true, false, false, false, false},
        {"Plant_vector_costs", false, true, false, false, false},
        {"Plant_settings", false, false, false, false, false},
        {"Plant_set_tags", false, false, true, false, false},
        {"Plant_time_series_files", false, false, false, false, true},
        {"_time_series_files", false, false, false, false, true},
        {"Plant_time_series_files_x", false, false, false, true, false},
        {"Plant_time_series_load", false, false, false, true, false},
        {"Plant_vector_a_set_b", false, true, true, false, false},
        {"Plant_set_time_series_x", false, false, true, true, false},
        {"Plant_Vector_x", false, false, false, false, false},
    };
    const Schema schema;  // no table needed: only the characters count
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(schema.is_collection(c.name), c.collection);
        EXPECT_EQ(schema.is_vector_table(c.name), c.vector);
        EXPECT_EQ(schema.is_set_table(c.name), c.set);
        EXPECT_EQ(schema.is_time_series_table(c.name), c.time_series);
        EXPECT_EQ(schema.is_time_series_files_table(c.name), c.files);
        EXPECT_EQ(schema.is_group_table(c.name, GroupTableType::VECTOR), c.vector);
        EXPECT_EQ(schema.is_group_table(c.name, GroupTableType::SET), c.set);
        EXPECT_EQ(schema.is_group_table(c.name, GroupTableType::TIME_SERIES), c.time_series);
        EXPECT_FALSE(schema.is_group_table(c.name, static_cast<GroupTableType>(3)));
    }
}

// get_parent_collection returns the text before the first underscore, or "" when the name is a
// collection itself. The files variant returns what precedes a trailing "_time_series_files" and
// "" otherwise. So "My_Plant_time_series_files" gives "My" and "My_Plant", and
// "_time_series_files" gives "" for both.
TEST(TableClassification, ParentCollections) {
    const Schema schema;
    struct Case {
        const char* name;
        const char* parent;
        const char* files_parent;
    };
    const Case cases[] = {
        {"Plant_vector_costs", "Plant", ""},
        {"Configuration", "", ""},
        {"_vector_x", "", ""},
        {"My_Plant_time_series_files", "My", "My_Plant"},
        {"_time_series_files", "", ""},
        {"Plant_vector_x", "Plant", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schema.get_parent_collection(c.name), c.parent) << c.name;
        EXPECT_EQ(schema.get_time_series_files_parent_collection(c.name), c.files_parent) << c.name;
    }
}

// Tables are keyed by their exact, case-sensitive name. get_table hands back the address of the
// entry in schema.tables, or nullptr when the key is absent.
TEST(TableClassification, TablesByExactName) {
    const Schema schema = schema_of({{"Plant", {"id"}}});
    EXPECT_TRUE(schema.has_table("Plant"));
    EXPECT_EQ(schema.get_table("Plant"), &schema.tables.at("Plant"));
    EXPECT_FALSE(schema.has_table("plant"));
    EXPECT_EQ(schema.get_table("plant"), nullptr);
}

// Every listing is sorted byte-wise, so uppercase sorts before lowercase ("Plant" <
// "Plant_vector_A" < "Plant_vector_a" < "plant"). group_names strips the "Plant_vector_" prefix
// and keeps that order.
TEST(TableClassification, ListingsInByteOrder) {
    const Schema schema = schema_of({{"plant", {}},
                                     {"Plant", {}},
                                     {"Plant_vector_b", {}},
                                     {"Plant_vector_A", {}},
                                     {"Plant_vector_a", {}},
                                     {"Zone", {}},
                                     {"Bare", {}}});
    EXPECT_THAT(schema.table_names(),
                ElementsAre("Bare", "Plant", "Plant_vector_A", "Plant_vector_a", "Plant_vector_b", "Zone", "plant"));
    // Every name without an underscore is a collection, whatever its columns.
    EXPECT_THAT(schema.collection_names(), ElementsAre("Bare", "Plant", "Zone", "plant"));
    EXPECT_THAT(schema.group_names("Plant", GroupTableType::VECTOR), ElementsAre("A", "a", "b"));
}

// A group name is whatever follows "<collection>_<kind>_", kept verbatim. That is why
// "Plant_vector_" yields the empty group and "Plant_vector_a_set_b" yields "a_set_b". The files
// table is left out of TIME_SERIES, but "Plant_time_series_files_x" is kept as "files_x".
// "My_Plant_vector_x" has "My" as its parent collection, so asking for "My_Plant" finds nothing.
TEST(TableClassification, GroupNames) {
    const Schema schema = schema_of({{"Plant", {}},
                                     {"Plant_vector_a_set_b", {}},
                                     {"Plant_set_time_series_x", {}},
                                     {"Plant_set_tags", {}},
                                     {"Plant_time_series_files", {}},
                                     {"Plant_time_series_files_x", {}},
                                     {"Plant_vector_", {}},
                                     {"My_Plant_vector_x", {}},
                                     {"_vector_x", {}}});
    struct Case {
        const char* collection;
        GroupTableType type;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"Plant", GroupTableType::VECTOR, {"", "a_set_b"}},
        {"Plant", GroupTableType::SET, {"tags", "time_series_x"}},
        {"Plant", GroupTableType::TIME_SERIES, {"files_x"}},
        {"My_Plant", GroupTableType::VECTOR, {}},
        {"", GroupTableType::VECTOR, {"x"}},
        {"Plant", static_cast<GroupTableType>(3), {}},
        {"plant", GroupTableType::SET, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schema.group_names(c.collection, c.type), c.groups)
            << c.collection << " " << static_cast<int>(c.type);
    }
}

// The builders only concatenate the kind infix or the files suffix. Empty collection or group
// names are not rejected, so ("", "") gives "_vector_".
TEST(GroupTables, NameBuilders) {
    EXPECT_EQ(Schema::vector_table_name("Plant", "costs"), "Plant_vector_costs");
    EXPECT_EQ(Schema::set_table_name("Plant", "costs"), "Plant_set_costs");
    EXPECT_EQ(Schema::time_series_table_name("Plant", "costs"), "Plant_time_series_costs");
    EXPECT_EQ(Schema::time_series_files_table_name("Plant"), "Plant_time_series_files");
    EXPECT_EQ(Schema::vector_table_name("", ""), "_vector_");
    EXPECT_EQ(Schema::set_table_name("Plant", ""), "Plant_set_");
    EXPECT_EQ(Schema::time_series_files_table_name(""), "_time_series_files");
}

// A table named after the attribute wins whatever its columns. Otherwise the collection's vector
// or set tables are searched for a column of that name, and the first in byte order is taken:
// "Plant_vector_Z" precedes "Plant_vector_a" because 'Z' sorts before 'a'. "tag" is found by
// column and "tags" by name. Collection columns, the files table, other collections and case
// variants never match, and the look-up then throws.
TEST(GroupTables, VectorAndSetLookUps) {
    const Schema schema = schema_of({{"Plant", {"id", "label", "cost"}},
                                     {"Plant_vector_named", {"id", "vector_index", "other"}},
                                     {"Plant_vector_a", {"id", "vector_index", "height"}},
                                     {"Plant_vector_Z", {"id", "vector_index", "height"}},
                                     {"Plant_set_tags", {"id", "tag"}},
                                     {"Plant_time_series_files", {"tag", "height"}},
                                     {"Animal_vector_w", {"id", "vector_index", "weight"}},
                                     {"Animal_set_s", {"id", "weight"}}});
    struct Case {
        const char* collection;
        const char* attribute;
        const char* vector;  // empty when not found
        const char* set;
    };
    const Case cases[] = {
        // Named after the attribute: found whatever its columns.
        {"Plant", "named", "Plant_vector_named", ""},
        // By column: the byte-wise first table wins.
        {"Plant", "height", "Plant_vector_Z", ""},
        {"Plant", "tag", "", "Plant_set_tags"},
        {"Plant", "tags", "", "Plant_set_tags"},
        // Another collection's tables, the collection itself and the files table never answer.
        {"Plant", "weight", "", ""},
        {"Plant", "cost", "", ""},
        {"Plant", "Height", "", ""},
        {"plant", "height", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.collection) + "." + c.attribute);
        const std::string vector_missing = std::string("Vector attribute '") + c.attribute +
                                           "' not found for collection '" + c.collection + "'";
        const std::string set_missing =
            std::string("Set attribute '") + c.attribute + "' not found for collection '" + c.collection + "'";
        // An empty expected name means the look-up must throw the not-found message instead.
        if (*c.vector) {
            EXPECT_EQ(schema.find_vector_table(c.collection, c.attribute), c.vector);
        } else {
            EXPECT_EQ(test::error_message([&] { schema.find_vector_table(c.collection, c.attribute); }), vector_missing);
        }
        if (*c.set) {
            EXPECT_EQ(schema.find_set_table(c.collection, c.attribute), c.set);
        } else {
            EXPECT_EQ(test::error_message([&] { schema.find_set_table(c.collection, c.attribute); }), set_missing);
        }
    }
}

// Time series groups are found only by the exact name "<collection>_time_series_<group>". A column
// inside the table does not help, and the collection name must match case-sensitively. The files
// table likewise needs its exact name.
TEST(GroupTables, TimeSeriesLookUpsNeedTheExactName) {
    const Schema schema = schema_of({{"Plant", {"id"}},
                                     {"Plant_time_series_load", {"id", "date_time", "output"}},
                                     {"Plant_time_series_files", {"output"}}});
    EXPECT_EQ(schema.find_time_series_table("Plant", "load"), "Plant_time_series_load");
    EXPECT_EQ(test::error_message([&] { schema.find_time_series_table("Plant", "output"); }),
              "Time series group 'output' not found for collection 'Plant'");
    EXPECT_EQ(test::error_message([&] { schema.find_time_series_table("plant", "load"); }),
              "Time series group 'load' not found for collection 'plant'");
    EXPECT_EQ(schema.find_time_series_files_table("Plant"), "Plant_time_series_files");
    EXPECT_EQ(test::error_message([&] { schema.find_time_series_files_table("Animal"); }),
              "Time series files table not found for collection 'Animal'");
}

// The vector table named after the column comes first even though it lacks that column. After it
// come the group tables that hold the column, in byte order; for "id", which names no table, the
// result is in plain byte order. The collection itself, the files table, "Plant_settings" and
// tables of other collections never appear.
TEST(GroupTables, AllTablesForColumn) {
    using Found = std::vector<std::pair<std::string, GroupTableType>>;
    const Schema schema = schema_of({{"Plant", {"id", "cost"}},
                                     {"Plant_vector_cost", {"id", "vector_index"}},
                                     {"Plant_vector_b", {"id", "vector_index", "cost"}},
                                     {"Plant_set_a", {"id", "cost"}},
                                     {"Plant_time_series_c", {"id", "date_time", "cost"}},
                                     {"Plant_time_series_files", {"cost"}},
                                     {"Plant_settings", {"id", "cost"}},
                                     {"Animal_vector_cost", {"id", "cost"}}});
    EXPECT_EQ(schema.find_all_tables_for_column("Plant", "cost"),
              (Found{{"Plant_vector_cost", GroupTableType::VECTOR},
                     {"Plant_set_a", GroupTableType::SET},
                     {"Plant_time_series_c", GroupTableType::TIME_SERIES},
                     {"Plant_vector_b", GroupTableType::VECTOR}}));
    EXPECT_EQ(schema.find_all_tables_for_column("Plant", "id"),
              (Found{{"Plant_set_a", GroupTableType::SET},
                     {"Plant_time_series_c", GroupTableType::TIME_SERIES},
                     {"Plant_vector_b", GroupTableType::VECTOR},
                     {"Plant_vector_cost", GroupTableType::VECTOR}}));
    EXPECT_THAT(schema.find_all_tables_for_column("Plant", "Cost"), IsEmpty());
    EXPECT_THAT(schema.find_all_tables_for_column("plant", "cost"), IsEmpty());

    // A name with two infixes is taken by the first kind that matches.
    const Schema mixed = schema_of({{"Plant_set_x_time_series_y", {"id", "v"}}, {"Plant_vector_s_set_t", {"id", "v"}}});
    // Each table appears once, under a single kind. Here set is preferred over time series, and
    // vector over set.
    EXPECT_EQ(mixed.find_all_tables_for_column("Plant", "v"),
              (Found{{"Plant_set_x_time_series_y", GroupTableType::SET},
                     {"Plant_vector_s_set_t", GroupTableType::VECTOR}}));
}

}  // namespace
}  // namespace corvane
