#pragma once

// The node list: a fixed-height table of the shown nodes under sortable column headers, with the
// multi-select action bar below it. Columns follow the window width, the small-screen columns and
// the proxy selection; when they change the table is made anew, otherwise each state reaches the
// store as one batch of row changes on the next frame.

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/app/outbound/outbound_page/node_menus_view.h"
#include "ui/app/outbound/outbound_page/node_table.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"
#include "ui/widgets/fixed_table.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::outbound_page {

struct TableInput {
  const outbounds_bloc::OutboundState* state = nullptr;
  SelectionContext selection;
  std::optional<double> width;  // the window's, none before it is measured
  std::optional<int64_t> highlighted;
  bool chinese = false;
  bool machineTranslated = false;
};

class NodeTableView : public Gtk::Box {
 public:
  NodeTableView(runtime::Loop& loop, outbounds_bloc::OutboundBloc& bloc,
                outbound_repo::OutboundRepo& repo, const l10n::AppLocalizations& l10n,
                Flags& flags);
  ~NodeTableView() override;

  void Show(const TableInput& in);

  const std::vector<Col>& Columns() const { return cols_; }
  widgets::FixedTable* table() { return table_.get(); }
  // The list's scroll position (rows are exactly 50 high).
  Glib::RefPtr<Gtk::Adjustment> vadjustment();
  // The Area header's filter menu, opened at the header (a secondary click opens it at the
  // pointer).
  void OpenCountryFilter(const widgets::PressPoint* at = nullptr);
  widgets::ContextMenu& country_menu() { return country_menu_; }
  const std::vector<std::string>& CountryCodes() const { return codes_; }
  // The header button of `col`, when it is shown.
  Gtk::Widget* HeaderButton(Col col);
  // The menu a right click on a row opens, and what a left click on it does; none ignores both.
  void SetNodeMenu(OutboundMenuAnchor* menu) { node_menu_ = menu; }

 private:
  void Rebuild(const std::vector<Col>& cols, double width);
  void SetHeaders(const TableInput& in);
  widgets::FixedTable::Cells CellsOf(const OutboundHandler& h, const TableInput& in) const;
  std::vector<widgets::FixedTable::Row> RowsOf(const TableInput& in) const;
  // What a row's cells are made from, compared without making them: a burst of test results
  // changes a few rows of 10,000, and only those are written.
  struct Seen {
    int64_t ok = 0, ping = 0;
    double speed = 0;
    bool selected = false, speedTesting = false, usableTesting = false, marked = false;
    int marks = 0;
    std::string country, tag, address;
    uint32_t port = 0;
    std::optional<std::string> protocol;
    bool operator==(const Seen&) const = default;
  };
  Seen SeenOf(const OutboundHandler& h, const TableInput& in) const;
  // The same comparison without copying the row's texts.
  bool Unchanged(const Seen& seen, const OutboundHandler& h, const TableInput& in) const;
  int MarkBits(const OutboundHandler& h, const TableInput& in) const;
  std::string MarksOf(const OutboundHandler& h, const TableInput& in) const;
  // Brings the table to the state: the changed rows alone when the order is the same.
  void Sync(const TableInput& in, bool full);
  void OnHeaderClicked(Col col);
  bool OnHeaderPress(Col col, GdkEventButton* e);
  void OnRowPress(GdkEventButton* e);
  void OnRowMotion(GdkEventMotion* e);
  const OutboundHandler* RowOf(int64_t key) const;
  void Decorate(size_t index, Col col);
  runtime::Task<void> LoadCountryCodes(bool open_after, std::shared_ptr<widgets::PressPoint> at);
  void OpenMenuNow(const widgets::PressPoint* at);
  void ShowActionBar(bool on);

  runtime::Loop& loop_;
  outbounds_bloc::OutboundBloc& bloc_;
  outbound_repo::OutboundRepo& repo_;
  const l10n::AppLocalizations& l10n_;
  Flags& flags_;
  OutboundMenuAnchor* node_menu_ = nullptr;

  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow bar_scroll_;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Button delete_, add_to_group_, cancel_;
  Gtk::Menu group_menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> group_items_;
  widgets::ContextMenu country_menu_;

  std::unique_ptr<widgets::FixedTable> table_;
  std::vector<Col> cols_;
  // The parts of each header: its words, its icon form, and for the Area header the filtered
  // country's flag and the spinner of the country test (owned by the header box).
  struct Header {
    Gtk::Label* label = nullptr;
    Gtk::Image* icon = nullptr;
    Gtk::Image* flag = nullptr;
    Gtk::Spinner* spinner = nullptr;
  };
  std::vector<Header> headers_;
  std::vector<std::string> codes_;
  // The node list's current state (the holder keeps the object, replacing its value).
  const outbounds_bloc::OutboundState& last_;
  TableInput in_;
  std::optional<double> built_width_;
  // A drag that started on a row's checkbox: the row and the top of its cell.
  std::optional<int64_t> drag_row_;
  double drag_top_ = 0;
  std::vector<int64_t> seen_ids_;
  std::vector<Seen> seen_;  // by position, beside seen_ids_
  // What else the cells depend on, as last shown.
  std::optional<int64_t> seen_highlight_;
  int64_t seen_using4_ = 0;
  SelectionContext seen_selection_;
  outbound::OutboundTableSmallScreenPreference seen_prefs_;
  std::vector<widgets::ScopedConnection> table_conns_;
  widgets::ScopedConnection menu_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound_page
