#!/usr/bin/env python3
"""Checks the layers of the core by its #include lines.

Folders are ranked; a file may include the project's headers of its own rank or below. The
longest folder of the table that holds a file gives its rank:

  0  common/                         the foundation
  0  transport/quic/wire/ transport/quic/protection/
                                     QUIC codecs and packet protection, which the QUIC sniffer
                                     of common/ reads Initials with
  1  i/                              interfaces shared across the core
  2  transport/ nic/ tun/            transports and security layers, network monitor, TUN device
  3  proxy/                          the protocols, over the transports
  4  app/quarlsqlite/                the handler store: its records and the interfaces it serves
  5  app/                            the application packages, the store's consumers
  6  cmd/ quarl_linux/               the executable and the shared library
  7  ui/runtime/                     the interface's loop, tasks and jobs
  8  ui/l10n/ ui/common/ ui/utils/ ui/tm/
  9  ui/data/ ui/pref_helper/ ui/tm_linux/
 10  ui/app/ (and other ui/ folders) the screens' state holders
 11  ui/widgets/, and every *_view.* or *_views.* file under ui/
 12  ui/corvane/                     the object graph that assembles the interface
 13  runner/                         the desktop runner

Generated schema headers ("kivo/...") may be included from every layer.

Packages use each other's public headers only:
  - test support (common/testutil/, any testing/ folder, files named *_test, test_*, *_test_util, *testing*,
    *fake* or *doubles*) is included only by tests, test support, benchmarks and fuzzers;
  - a header named *_internal.h is included only from its own folder.

GTK, GDK and gtkmm headers are included only by views (files named *_view.h or *_view.cc) and by
ui/widgets/, ui/testkit/ and runner/, so that state holders, data and services build and run
without a display (`gtk_include_findings`, checked per file).

Test code (*_test.cc files and test support) is exempt from the ranks: a test may assemble a
package with the layers above it, as an integration test does. Benchmarks and fuzzers are held to
the ranks like production code, since they measure and exercise the package alone.

Usage: layers.py ROOT            (exit status 1 when something is found)
       layers.py --self-test
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

RANKS = {
    'common': 0,
    'transport/quic/wire': 0, 'transport/quic/protection': 0,
    'i': 1,
    'transport': 2, 'nic': 2, 'tun': 2,
    'proxy': 3, 'hysteria': 3,
    'app/quarlsqlite': 4,
    'app': 5,
    'cmd': 6, 'quarl_linux': 6,
    'ui/runtime': 7,
    'ui/l10n': 8, 'ui/common': 8, 'ui/utils': 8, 'ui/tm': 8,
    'ui/data': 9, 'ui/pref_helper': 9, 'ui/tm_linux': 9,
    'ui': 10, 'ui/app': 10,
    'ui/widgets': 11, 'ui/testkit': 11,
    'ui/corvane': 12,
    'runner': 13,
}
# A view (gtkmm code) of any ui/ folder stands with the widgets: above the state holders it shows.
VIEW_RANK = 11
# A view's benchmark (*_view_bench.cc) measures the view and stands with it.
VIEW = re.compile(r'_views?(_bench)?\.[a-z]+$')


def layer(path):
    """The folder of the table that holds `path` (the longest), or None outside the table."""
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        folder = '/'.join(parts[:n])
        if folder in RANKS:
            return folder
    return None


def rank(path, folder):
    r = RANKS[folder]
    if folder.split('/', 1)[0] == 'ui' and VIEW.search(os.path.basename(path)):
        r = max(r, VIEW_RANK)
    return r


# Known breaks of the ranks, each (file prefix, included prefix), to be removed once the code has
# moved; an entry that no longer matches anything is harmless.
KNOWN = [
    # The packet dispatcher takes an i::Handler; it is on its way out of common/.
    ('common/dispatcher/', 'i/'),
]

SOURCE_SUFFIXES = ('.h', '.hpp', '.cc', '.cpp')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def is_test_support(path):
    """Test files and what only tests build on: test-support folders and files."""
    name = os.path.basename(path)
    parts = path.split('/')
    if 'testutil' in parts[:-1] or 'testing' in parts[:-1]:
        return True
    stem = name.rsplit('.', 1)[0]
    if re.search(r'(^|_)(testing|fakes?|doubles?)(_|$)', stem):
        return True
    # "test" names test support at either end of the name (x_test, test_util) or before what a
    # test is given (x_test_util); inside a product's own name (node_test_service, the service
    # that tests nodes) it is no test.
    return re.search(r'(^tests?_)|(_tests?$)|(^tests?$)|(_tests?_(utils?|support|helpers?|peers?|'
                     r'servers?|data)$)', stem) is not None


def is_bench(path):
    return re.search(r'_(bench|fuzz)\.cc$', path) is not None


def findings(rel, src):
    """The violations of one file, as 'file:line: text' strings."""
    here = layer(rel)
    if here is None:
        return []
    test_code = is_test_support(rel)
    may_use_test_support = test_code or is_bench(rel)
    out = []
    for m in INCLUDE.finditer(src):
        inc = m.group(1)
        line = src.count('\n', 0, m.start()) + 1
        there = layer(inc)
        if there is None:
            continue  # a system header in quotes or the generated schema (kivo/...)
        where = f'{rel}:{line}'
        if not may_use_test_support and is_test_support(inc):
            out.append(f'{where}: production code includes test support "{inc}"')
        if (os.path.basename(inc).endswith('_internal.h')
                and os.path.dirname(inc) != os.path.dirname(rel)):
            out.append(f'{where}: "{inc}" is internal to its own folder')
        if test_code or rank(inc, there) <= rank(rel, here):
            continue
        if any(rel.startswith(f) and inc.startswith(i) for f, i in KNOWN):
            continue
        out.append(f'{where}: {here}/ may not include "{inc}" ({there}/ is a layer above)')
    return out


# The toolkit's headers: GTK, GDK and their C++ wrappers, in angle brackets or quotes.
GTK_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:gtk|gdk)(?:mm)?(?:-[0-9.]+)?(?:/[^>"]*|\.h))[>"]',
                         re.M)
GTK_FOLDERS = ('ui/widgets/', 'ui/testkit/', 'runner/')


def gtk_include_findings(rel, src):
    """The toolkit includes of one file outside the views and the toolkit's own folders."""
    if not rel.endswith(SOURCE_SUFFIXES):
        return []
    stem = os.path.basename(rel).rsplit('.', 1)[0]
    if stem.endswith(('_view', '_view_bench')) or rel.startswith(GTK_FOLDERS):
        return []
    out = []
    for m in GTK_INCLUDE.finditer(src):
        line = src.count('\n', 0, m.start()) + 1
        out.append(f'{rel}:{line}: "{m.group(1)}" belongs in a *_view file, ui/widgets/, '
                   'ui/testkit/ or runner/')
    return out


def scan(root):
    found = []
    for top in sorted({f.split('/', 1)[0] for f in RANKS}):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith('.'))
            for f in sorted(filenames):
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                with open(path, encoding='utf-8', errors='replace') as fh:
                    src = fh.read()
                found += findings(rel, src)
                found += gtk_include_findings(rel, src)
    return found


# (file, its source, how many findings)
SELF_TEST = [
    ('proxy/uot/uot.h', '#include "app/dispatcher/dispatcher.h"\n', 1),
    ('proxy/uot/uot.h', '#include "i/carrier.h"\n#include "common/buf/io.h"\n', 0),
    ('proxy/socks/client.cc', '#include "transport/dialer.h"\n#include "proxy/relay.h"\n', 0),
    ('transport/x.cc', '  #  include "app/user/user.h"\n', 1),
    ('common/buf/x.h', '#include "i/handler.h"\n', 1),
    ('common/buf/x.h', '#include "kivo/common/geo/geo.pb.h"\n#include <vector>\n', 0),
    ('common/dispatcher/packet_dispatcher.h', '#include "i/handler.h"\n', 0),  # known
    ('common/dispatcher/packet_dispatcher.h', '#include "app/router/router.h"\n', 1),
    ('i/x.h', '#include "proxy/server.h"\n', 1),
    ('nic/x.cc', '#include "app/x.h"\n#include "ui/y.h"\n', 2),
    ('app/x.cc', '#include "cmd/client/x.h"\n', 1),
    ('app/x.cc', '#include "proxy/socks/server.h"\n', 0),
    ('ui/x.cc', '#include "quarl_linux/quarl.h"\n', 0),
    ('cmd/client/main.cc', '#include "ui/app.h"\n', 1),
    # test code may reach up, production code may not reach into test support
    ('proxy/freedom/freedom_test.cc', '#include "app/create/outbound/outbound.h"\n', 0),
    ('proxy/freedom/peers_test.h', '#include "app/util/x.h"\n', 0),
    ('proxy/shadowsocks/client_bench.cc', '#include "app/user/user.h"\n', 1),
    ('proxy/x.cc', '#include "common/testutil/testutil.h"\n', 1),
    ('proxy/x_bench.cc', '#include "common/testutil/testutil.h"\n', 0),
    ('proxy/x_fuzz.cc', '#include "proxy/x/test_util.h"\n', 0),
    ('ui/runtime/fake_loop.cc', '#include "ui/runtime/fake_loop.h"\n', 0),
    ('ui/runtime/loop.cc', '#include "ui/runtime/fake_loop.h"\n', 1),
    ('app/x.cc', '#include "i/testing/testing.h"\n', 1),
    ('app/x.cc', '#include "app/router/selector/test_fakes.h"\n', 1),
    ('app/x_test.cc', '#include "app/router/selector/test_fakes.h"\n', 0),
    ('proxy/x.cc', '#include "proxy/x/tls_test_util.h"\n', 1),
    ('proxy/x.cc', '#include "proxy/x/dns_test_doubles.h"\n', 1),
    ('proxy/x.cc', '#include "proxy/x/x_test.h"\n', 1),
    # a product whose name holds "test": the service that tests nodes
    ('ui/corvane/x.cc', '#include "ui/ui_common/node_test_service.h"\n', 0),
    ('ui/corvane/x.cc', '#include "ui/app/outbound/outbounds_bloc/node_tests_port.h"\n', 0),
    ('app/dns/x.cc', '#include "app/dns/internal_resolver.h"\n', 0),  # not an internal header
    ('app/a/x.cc', '#include "app/b/y_internal.h"\n', 1),
    ('app/b/x.cc', '#include "app/b/y_internal.h"\n', 0),
    # commented out
    ('proxy/x.cc', '// #include "app/x.h"\n', 0),
    # transports sit below the protocols
    ('transport/protocols/websocket/websocket.cc', '#include "proxy/http/headers.h"\n', 1),
    ('transport/security/reality/spider.cc', '#include "proxy/http/h2.h"\n', 1),
    ('proxy/vless/handler.cc', '#include "transport/security/engine.h"\n', 0),
    ('tun/x.cc', '#include "transport/x.h"\n#include "nic/y.h"\n', 0),
    # the store below its consumers
    ('app/quarlsqlite/database.h', '#include "app/client/db.h"\n', 1),
    ('app/quarlsqlite/remote/remote_db.h', '#include "app/fallbackmon/db.h"\n', 1),
    ('app/quarlsqlite/remote/remote_db.h', '#include "app/quarlsqlite/stores.h"\n', 0),
    ('app/client/db.h', '#include "app/quarlsqlite/stores.h"\n', 0),
    ('app/quarlsqlite/x.h', '#include "proxy/x.h"\n#include "i/x.h"\n', 0),
    # the interface's layers
    ('ui/data/default_data/default_data.h', '#include "ui/app/routing/x/x.h"\n', 1),
    ('ui/data/x.cc', '#include "ui/pref_helper/pref_helper.h"\n#include "ui/utils/y.h"\n', 0),
    ('ui/utils/x.h', '#include "ui/data/database/app_database.h"\n', 1),
    ('ui/runtime/loop.h', '#include "ui/l10n/l10n.h"\n', 1),
    ('ui/l10n/x.h', '#include "ui/runtime/loop.h"\n#include "ui/common/y.h"\n', 0),
    ('ui/app/x/x.cc', '#include "ui/data/y.h"\n#include "ui/tm/z.h"\n', 0),
    ('ui/app/x/x.cc', '#include "ui/app/x/x_view.h"\n', 1),
    ('ui/app/x/x.cc', '#include "ui/widgets/chip.h"\n', 1),
    ('ui/app/x/x_view.cc', '#include "ui/app/x/x.h"\n#include "ui/widgets/chip.h"\n', 0),
    ('ui/widgets/chip.cc', '#include "ui/corvane/root_view.h"\n', 1),
    ('ui/corvane/root_view.cc', '#include "ui/widgets/notice_views.h"\n', 0),
    ('ui/widgets/notice_views.h', '#include "ui/app/x/x.h"\n', 0),
    ('ui/corvane/graph.cc', '#include "ui/app/x/x.h"\n#include "ui/data/y.h"\n', 0),
    ('runner/main.cc', '#include "ui/corvane/corvane.h"\n', 0),
]

# Each planted into a copy of a clean tree must fail the whole check: (file, its clean source,
# the include planted into it).
PLANTED = [
    ('proxy/uot/uot.h', '#pragma once\n#include "common/buf/io.h"\n#include "i/carrier.h"\n',
     '#include "app/dispatcher/dispatcher.h"\n'),
    ('transport/protocols/websocket/websocket.cc',
     '#include "transport/http1/head.h"\n#include "common/buf/io.h"\n',
     '#include "proxy/http/headers.h"\n'),
    ('ui/data/default_data/default_data.h',
     '#pragma once\n#include "ui/data/database/records.h"\n',
     '#include "ui/app/routing/repo/repo.h"\n'),
    ('app/quarlsqlite/database.h', '#pragma once\n#include "app/quarlsqlite/records.h"\n',
     '#include "app/client/db.h"\n'),
]


# (file, its source, how many toolkit findings)
GTK_SELF_TEST = [
    ('ui/app/home/home_cubit.cc', '#include <gtkmm/button.h>\n', 1),
    ('ui/app/home/home_cubit.h', '#include <gtk/gtk.h>\n#include <gdk/gdkx.h>\n', 2),
    ('ui/app/home/home_cubit.h', '#include <gtkmm.h>\n', 1),
    ('ui/app/home/home_cubit.h', '#include "gdkmm/pixbuf.h"\n', 1),
    ('ui/app/home/home_cubit.h', '#include <glibmm/main.h>\n#include <sigc++/sigc++.h>\n', 0),
    ('ui/app/home/home_view.cc', '#include <gtkmm/button.h>\n', 0),
    ('ui/app/home/home_view.h', '#include <gtkmm/box.h>\n', 0),
    ('ui/widgets/chart.cc', '#include <gtkmm/drawingarea.h>\n', 0),
    ('ui/testkit/harness.h', '#include <gtk/gtk.h>\n', 0),
    ('runner/my_application.cc', '#include <gdk/gdkx.h>\n', 0),
    ('ui/app/home/home_review.cc', '#include <gtkmm/button.h>\n', 1),  # not a *_view file
    ('ui/app/home/home_view_bench.cc', '#include <gtkmm/button.h>\n', 0),
    ('ui/app/home/home_bench.cc', '#include <gtkmm/button.h>\n', 1),
    ('ui/app/home/home_cubit.cc', '// #include <gtkmm/button.h>\n', 0),
]


def self_test():
    bad = 0
    for rel, src, want in GTK_SELF_TEST:
        got = gtk_include_findings(rel, src)
        if len(got) != want:
            bad += 1
            print(f'self-test: {rel}: {len(got)} toolkit findings, want {want}: {src!r} {got}')
    for rel, src, want in SELF_TEST:
        got = findings(rel, src)
        if len(got) != want:
            bad += 1
            print(f'self-test: {rel}: {len(got)} findings, want {want}: {src!r} {got}')
    total = len(SELF_TEST) + len(GTK_SELF_TEST)
    print(f'self-test: {total - bad} of {total} cases pass')

    # A planted include in a copy of a clean tree fails the whole check, at its line.
    here = os.path.dirname(os.path.abspath(__file__))
    tmp = tempfile.mkdtemp(prefix='layers-')
    try:
        for rel, clean, _ in PLANTED:
            os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), 'w') as f:
                f.write(clean)
        run = [sys.executable, os.path.join(here, 'layers.py'), tmp]
        if subprocess.run(run, capture_output=True).returncode != 0:
            print('self-test: the clean tree fails')
            bad += 1
        for rel, clean, planted in PLANTED:
            with open(os.path.join(tmp, rel), 'w') as f:
                f.write(clean + planted)
            res = subprocess.run(run, capture_output=True, text=True)
            want = f'{rel}:{clean.count(chr(10)) + 1}'
            if res.returncode != 1 or want not in res.stdout:
                print(f'self-test: the planted include passes: {want} {res.returncode} '
                      f'{res.stdout!r}')
                bad += 1
            with open(os.path.join(tmp, rel), 'w') as f:
                f.write(clean)
        # A toolkit include planted in a state holder fails it too; the same in its view passes.
        os.makedirs(os.path.join(tmp, 'ui', 'app', 'home'))
        cubit = os.path.join(tmp, 'ui', 'app', 'home', 'home_cubit.cc')
        with open(cubit, 'w') as f:
            f.write('#include "ui/app/home/home_cubit.h"\n')
        with open(os.path.join(tmp, 'ui', 'app', 'home', 'home_view.cc'), 'w') as f:
            f.write('#include <gtkmm/box.h>\n')
        if subprocess.run(run, capture_output=True).returncode != 0:
            print('self-test: the clean tree with a view fails')
            bad += 1
        with open(cubit, 'a') as f:
            f.write('#include <gtkmm/button.h>\n')
        res = subprocess.run(run, capture_output=True, text=True)
        if res.returncode != 1 or 'ui/app/home/home_cubit.cc:2' not in res.stdout:
            print(f'self-test: the planted toolkit include passes: {res.returncode} '
                  f'{res.stdout!r}')
            bad += 1
    finally:
        shutil.rmtree(tmp)
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = scan(argv[1])
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
