#include "ui/widgets/fixed_table.h"

#include "ui/widgets/name.h"

#include <gtk/gtk.h>

#include <cstring>
#include <unordered_set>

namespace corvane::widgets {

FixedTable::FixedTable(const std::string& name, std::vector<Column> columns) {
  record_.add(key_column_);
  for (size_t i = 0; i < columns.size(); ++i) {
    text_columns_.push_back(std::make_unique<Gtk::TreeModelColumn<Glib::ustring>>());
    record_.add(*text_columns_.back());
  }
  store_ = Gtk::ListStore::create(record_);
  view_.set_model(store_);
  for (size_t i = 0; i < columns.size(); ++i) {
    auto* renderer = Gtk::make_managed<Gtk::CellRendererText>();
    renderer->property_ellipsize() = Pango::ELLIPSIZE_END;
    auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(columns[i].title, *renderer);
    column->add_attribute(renderer->property_text(), *text_columns_[i]);
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(columns[i].width);
    column->set_expand(columns[i].expand);
    column->set_resizable(true);
    view_.append_column(*column);
  }
  view_.set_fixed_height_mode(true);
  view_.set_enable_search(false);
  Name(view_, name);
  activate_connection_ = view_.signal_row_activated().connect(
      [this](const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
        if (Gtk::TreeIter it = store_->get_iter(path)) activated_.emit((*it)[key_column_]);
      });
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  add(view_);
  view_.show();
}

FixedTable::~FixedTable() {
  if (tick_ != 0) view_.remove_tick_callback(tick_);
}

void FixedTable::Queue(Op op) {
  pending_.push_back(std::move(op));
  if (tick_ != 0) return;
  // The next frame applies everything queued until then.
  tick_ = view_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    tick_ = 0;
    ApplyPending();
    return false;
  });
}

void FixedTable::Insert(size_t position, int64_t key, Cells cells) {
  Queue({Op::kInsert, key, position, std::move(cells), {}});
}
void FixedTable::Update(int64_t key, Cells cells) {
  Queue({Op::kUpdate, key, 0, std::move(cells), {}});
}
void FixedTable::Remove(int64_t key) { Queue({Op::kRemove, key, 0, {}, {}}); }
void FixedTable::Move(int64_t key, size_t position) { Queue({Op::kMove, key, position, {}, {}}); }
void FixedTable::SetRows(std::vector<Row> rows) {
  pending_.clear();  // the whole list supersedes them
  Queue({Op::kSync, 0, 0, {}, std::move(rows)});
}

void FixedTable::ApplyPending() {
  if (tick_ != 0) {
    view_.remove_tick_callback(tick_);
    tick_ = 0;
  }
  if (pending_.empty()) return;
  std::vector<Op> ops = std::move(pending_);
  pending_.clear();
  for (Op& op : ops) Apply(op);
  ++batches_;
}

Gtk::TreeIter FixedTable::IterAt(size_t position) const {
  return store_->children()[static_cast<unsigned>(position)];
}

namespace {

// All the texts of a row in one call, so the row changes once, not once per column.
void SetTexts(GtkListStore* store, GtkTreeIter* iter, const FixedTable::Cells& cells,
              size_t columns, std::optional<int64_t> key) {
  std::vector<int> ids;
  std::vector<GValue> values(columns + 1);
  if (key) {
    ids.push_back(0);
    g_value_init(&values[0], G_TYPE_INT64);
    g_value_set_int64(&values[0], *key);
  }
  for (size_t i = 0; i < columns; ++i) {
    GValue& v = values[ids.size()];
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, i < cells.size() ? cells[i].c_str() : "");
    ids.push_back(static_cast<int>(i) + 1);
  }
  gtk_list_store_set_valuesv(store, iter, ids.data(), values.data(), static_cast<int>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) g_value_unset(&values[i]);
}

}  // namespace

void FixedTable::SetCells(const Gtk::TreeIter& it, const Cells& cells) {
  SetTexts(store_->gobj(), const_cast<GtkTreeIter*>(it.get_gobject_if_not_end()), cells,
           text_columns_.size(), std::nullopt);
}

Gtk::TreeIter FixedTable::NewRow(std::optional<size_t> position, int64_t key, const Cells& cells) {
  // Inserted with its values: one insertion, no change after it.
  const size_t n = text_columns_.size();
  std::vector<int> ids;
  std::vector<GValue> values(n + 1);
  g_value_init(&values[0], G_TYPE_INT64);
  g_value_set_int64(&values[0], key);
  ids.push_back(0);
  for (size_t i = 0; i < n; ++i) {
    g_value_init(&values[i + 1], G_TYPE_STRING);
    g_value_set_string(&values[i + 1], i < cells.size() ? cells[i].c_str() : "");
    ids.push_back(static_cast<int>(i) + 1);
  }
  GtkTreeIter iter;
  gtk_list_store_insert_with_valuesv(store_->gobj(), &iter,
                                     position ? static_cast<int>(*position) : -1, ids.data(),
                                     values.data(), static_cast<int>(ids.size()));
  for (GValue& v : values) g_value_unset(&v);
  return Gtk::TreeIter(GTK_TREE_MODEL(store_->gobj()), &iter);
}

bool FixedTable::SameCells(const Gtk::TreeIter& it, const Cells& cells) const {
  // Byte for byte, read in place: a ustring comparison collates (by far the dearest part of a
  // batch of row changes), and reading each cell into a ustring allocated it once more.
  GtkTreeModel* model = GTK_TREE_MODEL(store_->gobj());
  GtkTreeIter* iter = const_cast<GtkTreeIter*>(it.get_gobject_if_not_end());
  for (size_t i = 0; i < text_columns_.size(); ++i) {
    gchar* have = nullptr;
    gtk_tree_model_get(model, iter, static_cast<int>(i) + 1, &have, -1);
    const char* want = i < cells.size() ? cells[i].c_str() : "";
    const bool same = std::strcmp(have ? have : "", want) == 0;
    g_free(have);
    if (!same) return false;
  }
  return true;
}

void FixedTable::Apply(Op& op) {
  switch (op.kind) {
    case Op::kInsert: {
      if (rows_.count(op.key) != 0) {  // already there: an update in place
        if (!SameCells(rows_[op.key], op.cells)) SetCells(rows_[op.key], op.cells);
        return;
      }
      Gtk::TreeIter it =
          op.position >= rows_.size() ? store_->append() : store_->insert(IterAt(op.position));
      (*it)[key_column_] = op.key;
      SetCells(it, op.cells);
      rows_[op.key] = it;
      return;
    }
    case Op::kUpdate: {
      auto found = rows_.find(op.key);
      if (found == rows_.end()) return;  // removed meanwhile
      if (!SameCells(found->second, op.cells)) SetCells(found->second, op.cells);
      return;
    }
    case Op::kRemove: {
      auto found = rows_.find(op.key);
      if (found == rows_.end()) return;
      store_->erase(found->second);
      rows_.erase(found);
      return;
    }
    case Op::kMove: {
      auto found = rows_.find(op.key);
      if (found == rows_.end()) return;
      const size_t size = rows_.size();
      const size_t to = std::min(op.position, size - 1);
      const size_t from = *PositionOf(op.key);
      if (from == to) return;
      // Before the row now at `to` when moving up; after it when moving down.
      if (to < from) {
        store_->move(found->second, IterAt(to));
      } else if (to + 1 < size) {
        store_->move(found->second, IterAt(to + 1));
      } else {
        store_->move(found->second, store_->children().end());
      }
      return;
    }
    case Op::kSync:
      Sync(op.rows);
      return;
  }
}

void FixedTable::Sync(std::vector<Row>& rows) {
  std::unordered_set<int64_t> wanted;
  wanted.reserve(rows.size());
  for (const Row& r : rows) wanted.insert(r.first);
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (wanted.count(it->first) == 0) {
      store_->erase(it->second);
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
  // Walk the wanted order once, with an iterator at the same position of the store.
  Gtk::TreeIter at = store_->children().begin();
  size_t position = 0;
  for (Row& r : rows) {
    auto found = rows_.find(r.first);
    if (found == rows_.end()) {
      rows_[r.first] =
          NewRow(at ? std::optional<size_t>(position) : std::nullopt, r.first, r.second);
      ++position;
      continue;  // `at` still names the row after the new one
    }
    ++position;
    if (at && static_cast<int64_t>((*at)[key_column_]) == r.first) {
      if (!SameCells(at, r.second)) SetCells(at, r.second);
      ++at;
      continue;
    }
    // The row is further down: bring it up to here.
    Gtk::TreeIter it = found->second;
    if (at) {
      store_->move(it, at);
    } else {
      store_->move(it, store_->children().end());
    }
    if (!SameCells(it, r.second)) SetCells(it, r.second);
  }
}

std::optional<size_t> FixedTable::PositionOf(int64_t key) const {
  auto found = rows_.find(key);
  if (found == rows_.end()) return std::nullopt;
  Gtk::TreeModel::Path path = store_->get_path(found->second);
  return static_cast<size_t>(path[0]);
}

std::optional<int64_t> FixedTable::KeyAt(size_t position) const {
  if (position >= rows_.size()) return std::nullopt;
  return static_cast<int64_t>((*IterAt(position))[key_column_]);
}

FixedTable::Cells FixedTable::CellsOf(int64_t key) const {
  Cells cells;
  auto found = rows_.find(key);
  if (found == rows_.end()) return cells;
  const Gtk::TreeRow row = *found->second;
  for (const auto& column : text_columns_) cells.push_back(row.get_value(*column));
  return cells;
}

}  // namespace corvane::widgets
