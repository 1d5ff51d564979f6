/*
 * Tests how the script binding converts Lua values on their way into the database: attribute
 * tables into elements, parameter arrays into bound query values, and schema descriptions back
 * into Lua tables. Each test runs script text through the LuaTest fixture's runner against its db,
 * then compares eval's printed form of a result or caught's error text, and some tests check the
 * host side directly through db. The refusal cases also check that a failed conversion leaves the
 * Plant table empty and no transaction open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lua_fixture.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

using ConversionsTest = test::LuaTest;

TEST_F(ConversionsTest, AttributeTableBecomesAnElement) {
    run("id = db:create_element('Plant', {label = 'A', capacity = 5, efficiency = 0.75, note = 'n', "
        "step = {1, 2.6}, phase = {'x', 2}, costs = {1.5, '2'}, tag = {'t', 3.0}})");
    // The new id comes back as a Lua integer, not a float.
    EXPECT_EQ(eval("math.type(id)"), "\"integer\"");
    EXPECT_EQ(eval("db:query_string('SELECT typeof(capacity) || typeof(efficiency) || typeof(note) FROM Plant')"),
              "\"integerrealtext\"");
    EXPECT_EQ(eval("db:read_element_by_id('Plant', id)"),
              "{capacity=5,costs={1.5,2.0},efficiency=0.75,id=1,label=\"A\",note=\"n\",phase={\"x\",\"2\"},"
              "step={1,3},tag={\"3.0\",\"t\"}}");
}

TEST_F(ConversionsTest, HolesAndMetamethodsFollowTheArrayRules) {
    // A nil hole inside the length takes the kind's zero; __len and __index are honoured, and a
    // length below 1 leaves the attribute out.
    run(R"(
        local proxy = setmetatable({}, {__len = function() return 2 end,
                                        __index = function(_, i) return i * 10 end})
        local negative = setmetatable({7}, {__len = function() return -1 end})
        id = db:create_element('Plant', {label = 'A', step = {1, nil, 3}, phase = {'p', nil, 'q'},
                                         costs = proxy, tag = negative})
    )");
    // The proxy's __len of 2 and __index of i * 10 give costs {10.0, 20.0}; the holes at index 2
    // read back as "" for text and 0 for integers.
    EXPECT_EQ(eval("db:read_vectors_by_id('Plant', id)"), "{costs={10.0,20.0},phase={\"p\",\"\",\"q\"},step={1,0,3}}");
    // The __len of -1 makes tag count as empty even though its raw table holds 7, so the set has
    // no entries.
    EXPECT_EQ(eval("db:read_sets_by_id('Plant', id)"), "{tag={}}");
}

TEST_F(ConversionsTest, EmptyArrayLeavesTheAttributeAsItWas) {
    run("id = db:create_element('Plant', {label = 'A', costs = {1.0, 2.0}})");
    // The empty costs array is skipped, while capacity in the same update still changes, as the
    // two reads below show.
    run("db:update_element('Plant', id, {capacity = 3, costs = {}})");
    EXPECT_EQ(eval("db:read_element_by_id('Plant', id).costs"), "{1.0,2.0}");
    EXPECT_EQ(eval("db:read_element_by_id('Plant', id).capacity"), "3");
}

TEST_F(ConversionsTest, RefusedValuesLeaveTheDatabaseUntouched) {
    const std::pair<const char*, std::string> cases[] = {
        {"{label = 'A', tag = {true}}", "Cannot table_to_element: array 'tag' has unsupported element type"},
        {"{label = 'A', tag = {{1}}}", "Cannot table_to_element: array 'tag' has unsupported element type"},
        {"{label = 'A', costs = {nil, 2}}", "Cannot table_to_element: array 'costs' has unsupported element type"},
        {"{label = 'A', capacity = true}", "Cannot table_to_element: attribute 'capacity' has unsupported Lua type"},
        {"{label = 'A', note = print}", "Cannot table_to_element: attribute 'note' has unsupported Lua type"},
        {"{label = 'A', costs = db}", "attempt to get length of a Database value"},
        {"{label = 'A', costs = setmetatable({}, {__len = function() error('no length', 0) end})}", "no length"},
        // Keys other than strings and numbers give the empty name, numbers their digits.
        {"{label = 'A', [true] = 1}", "Column '' not found in table 'Plant'"},
        {"{label = 'A', [2.5] = 1}", "Column '2.5' not found in table 'Plant'"},
        {"{'A', 'B'}", "Column '1' not found in table 'Plant'"},
        {"'not a table'", "Cannot create_element: element must have at least one scalar attribute"},
    };
    for (const auto& [table, message] : cases) {
        SCOPED_TRACE(table);
        // Every refusal surfaces as the error text alone: conversion messages name the attribute,
        // a failing __len passes its own error through, and a key that is not a column is reported
        // by the column lookup.
        EXPECT_EQ(caught(std::string("db:create_element('Plant', ") + table + ")"), message);
        // After each refusal the table is still empty and no transaction is left open.
        EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);
        EXPECT_FALSE(db->in_transaction());
    }
}

TEST_F(ConversionsTest, QueryParameters) {
    // Parameters bind by Lua kind: integer, nil, string and float become integer, null, text and
    // real.
    EXPECT_EQ(eval("db:query_string('SELECT typeof(?) || typeof(?) || typeof(?) || typeof(?)', {1, nil, 'x', 2.5})"),
              "\"integernulltextreal\"");
    // Numeric strings stay text.
    EXPECT_EQ(eval("db:query_string('SELECT typeof(?)', {'12'})"), "\"text\"");
    // Parameter positions in the message count from 1.
    EXPECT_EQ(caught("db:query_string('SELECT ?, ?', {1, true})"),
              "Cannot lua_table_to_values: parameter #2 has unsupported Lua type");
    EXPECT_THAT(caught("db:query_string('SELECT ?', db)"), HasSubstr("attempt to get length of a Database value"));
    // A parameter argument that is not a table counts as absent.
    EXPECT_EQ(caught("db:query_string('SELECT ?', 5)"),
              "Failed to execute statement: expected 1 bound parameter(s) but got 0");
    // A non-table argument binds nothing, which does no harm when the statement has no
    // placeholder.
    EXPECT_EQ(eval("db:query_integer('SELECT 7', 'x')"), "7");
}

TEST_F(ConversionsTest, MetadataTables) {
    // The default value comes back as text even for a real column, and a column without a default
    // has no default_value key at all.
    EXPECT_EQ(eval("db:get_scalar_metadata('Plant', 'efficiency')"),
              "{data_type=\"real\",default_value=\"0.5\",is_foreign_key=false,name=\"efficiency\","
              "not_null=false,primary_key=false}");
    EXPECT_EQ(eval("db:get_scalar_metadata('Plant', 'date_built').data_type"), "\"date_time\"");
    // Only foreign-key columns carry references_collection and references_column.
    EXPECT_EQ(eval("db:get_scalar_metadata('Plant', 'supplier_id')"),
              "{data_type=\"integer\",is_foreign_key=true,name=\"supplier_id\",not_null=false,primary_key=false,"
              "references_collection=\"Supplier\",references_column=\"id\"}");
    EXPECT_EQ(eval("db:get_vector_metadata('Plant', 'steps')"),
              "{group_name=\"steps\",value_columns={{data_type=\"integer\",is_foreign_key=false,name=\"step\","
              "not_null=false,primary_key=false},{data_type=\"text\",is_foreign_key=false,name=\"phase\","
              "not_null=false,primary_key=false}}}");
    // Plant has seven scalar attributes, listed with id first and supplier_id last.
    EXPECT_EQ(eval("#db:list_scalar_attributes('Plant')"), "7");
    EXPECT_EQ(eval("db:list_scalar_attributes('Plant')[1].name .. db:list_scalar_attributes('Plant')[7].name"),
              "\"idsupplier_id\"");
    EXPECT_EQ(eval("db:list_set_groups('Plant')[1].group_name"), "\"tags\"");
    EXPECT_EQ(eval("#db:list_vector_groups('Plant')"), "3");
    // A vector group without value columns gives an empty value_columns table rather than an
    // error.
    EXPECT_EQ(eval("db:get_vector_metadata('Plant', 'empty')"), "{group_name=\"empty\",value_columns={}}");
}

}  // namespace
}  // namespace corvane
