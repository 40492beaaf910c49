#pragma once

// The node list: a fixed-height table of the shown nodes under sortable column headers, with the
// multi-select action bar below it. Columns follow the window width, the small-screen columns and
// the proxy selection; when they change the table is made anew, otherwise each state reaches the
// store as one batch of row changes on the next frame.

#include "ui/app/outbound/outbound_page/flags_view.h"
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

 private:
  void Rebuild(const std::vector<Col>& cols, double width);
  void SetHeaders(const TableInput& in);
  widgets::FixedTable::Cells CellsOf(const OutboundHandler& h, const TableInput& in) const;
  std::vector<widgets::FixedTable::Row> RowsOf(const TableInput& in) const;
  void OnHeaderClicked(Col col);
  bool OnHeaderPress(Col col, GdkEventButton* e);
  void OnRowPress(GdkEventButton* e);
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

  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow bar_scroll_;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Button delete_, add_to_group_, cancel_;
  Gtk::Menu group_menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> group_items_;
  widgets::ContextMenu country_menu_;

  std::unique_ptr<widgets::FixedTable> table_;
  std::vector<Col> cols_;
  std::vector<Gtk::Label*> header_labels_;
  std::vector<std::string> codes_;
  // The state shown last, for the controls that act on it.
  outbounds_bloc::OutboundState last_;
  TableInput in_;
  std::optional<double> built_width_;
  std::vector<widgets::ScopedConnection> table_conns_;
  widgets::ScopedConnection menu_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound_page
