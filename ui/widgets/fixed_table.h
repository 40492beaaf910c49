#pragma once

// A long table: a fixed-height `Gtk::TreeView` over an unsorted `Gtk::ListStore`. The order is
// the holder's (the store never sorts; a sortable column header would ask the holder). Rows are
// keyed by a 64-bit id. Changes are queued and applied together on the next frame, one batch per
// frame, so a burst of holder states costs one layout and one redraw; with fixed row heights the
// view never measures rows it does not show. Made for 10,000 rows.
//
// Text columns only: cells are the texts the view shows, computed by the view from the holder's
// rows (the table holds no rule).

#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::widgets {

class FixedTable : public Gtk::ScrolledWindow {
 public:
  struct Column {
    std::string title;
    int width = 100;  // fixed, in pixels
    bool expand = false;
  };
  using Cells = std::vector<Glib::ustring>;
  using Row = std::pair<int64_t, Cells>;

  // The tree view is named `name`.
  FixedTable(const std::string& name, std::vector<Column> columns);
  ~FixedTable() override;

  // Queued; applied on the next frame. A position past the end appends.
  void Insert(size_t position, int64_t key, Cells cells);
  void Update(int64_t key, Cells cells);
  void Remove(int64_t key);
  void Move(int64_t key, size_t position);
  // The holder's whole list in its order: on the next frame the store is brought to it by
  // difference (rows removed, inserted, moved and changed as needed, equal rows untouched).
  // Replaces the changes queued before it.
  void SetRows(std::vector<Row> rows);

  // What the next frame does, now.
  void ApplyPending();
  size_t Pending() const { return pending_.size(); }
  int BatchesApplied() const { return batches_; }

  size_t Size() const { return rows_.size(); }
  std::optional<size_t> PositionOf(int64_t key) const;
  // The key of the row at `position`.
  std::optional<int64_t> KeyAt(size_t position) const;
  Cells CellsOf(int64_t key) const;

  Gtk::TreeView& view() { return view_; }
  Glib::RefPtr<Gtk::ListStore> store() { return store_; }
  // A row activated (double click or Enter), by key.
  sigc::signal<void(int64_t)>& signal_activated() { return activated_; }

 private:
  struct Op {
    enum Kind { kInsert, kUpdate, kRemove, kMove, kSync } kind;
    int64_t key = 0;
    size_t position = 0;
    Cells cells;
    std::vector<Row> rows;
  };
  void Queue(Op op);
  void Apply(Op& op);
  void SetCells(const Gtk::TreeIter& it, const Cells& cells);
  Gtk::TreeIter NewRow(std::optional<size_t> position, int64_t key, const Cells& cells);
  bool SameCells(const Gtk::TreeIter& it, const Cells& cells) const;
  void Sync(std::vector<Row>& rows);
  Gtk::TreeIter IterAt(size_t position) const;

  Gtk::TreeModelColumnRecord record_;
  Gtk::TreeModelColumn<gint64> key_column_;
  std::vector<std::unique_ptr<Gtk::TreeModelColumn<Glib::ustring>>> text_columns_;
  Glib::RefPtr<Gtk::ListStore> store_;
  Gtk::TreeView view_;
  std::unordered_map<int64_t, Gtk::TreeIter> rows_;
  std::vector<Op> pending_;
  guint tick_ = 0;
  int batches_ = 0;
  sigc::signal<void(int64_t)> activated_;
  ScopedConnection activate_connection_;
};

}  // namespace corvane::widgets
