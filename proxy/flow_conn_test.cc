#include "proxy/flow_conn.h"

#include <gtest/gtest.h>

#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::proxy {
namespace {

namespace asio = boost::asio;

class CountingWriter : public buf::Writer {
 public:
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override {
    ++close_writes;
    co_return Error();
  }
  int close_writes = 0;
};

TEST(FlowConnTest, CloseWriteRunsTheActionFirst) {
  struct Case {
    const char* name;
    FlowConn::Action close_write;
    std::string want_err;
    int want_writer_closes;
  };
  const Case cases[] = {
      {"no action", {}, "", 1},
      {"action succeeds", [] { return Error(); }, "", 1},
      {"action fails", [] { return errors::New("half close refused"); }, "half close refused", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CountingWriter>();
    FlowConn fc(nullptr, w, nullptr, {}, c.close_write);
    Error err = testutil::RunCo(fc.CloseWrite());
    EXPECT_EQ(err ? err.Message() : "", c.want_err);
    EXPECT_EQ(w->close_writes, c.want_writer_closes);
  }
}

TEST(FlowConnTest, CloseAndUnwrap) {
  int closes = 0;
  auto w = std::make_shared<CountingWriter>();
  FlowConn with_close(nullptr, w, nullptr, [&] {
    ++closes;
    return errors::New("closed twice");
  });
  EXPECT_EQ(with_close.Close().Message(), "closed twice");
  EXPECT_EQ(closes, 1);
  FlowConn without(nullptr, w, nullptr);
  EXPECT_FALSE(without.Close());
  EXPECT_FALSE(without.SetReadDeadline(clock::Now()));
  EXPECT_EQ(without.OkayToUnwrapWriter(), buf::Unwrap::kNow);
  EXPECT_EQ(without.InnerWriter(), w.get());
  EXPECT_EQ(without.OkayToUnwrapReader(), buf::Unwrap::kNow);
}

}  // namespace
}  // namespace quarl::proxy
