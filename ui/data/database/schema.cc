/*
 * Looks tables and their columns up by scanning them in order and comparing SQL names exactly;
 * null means no match.
 */
#include "ui/data/database/schema.h"

namespace corvane::database {

const Column* Table::FindColumn(std::string_view column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const Table* TableByName(std::string_view name) {
  for (const Table& t : AllTables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace corvane::database
