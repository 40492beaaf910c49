"""The scenario "api-start" of scenario.py: the application API server that kivo-desktop starts in
its own process, seen from outside, and its failure as the person sees it.

With the real core: once the window is up, "quarlapi.sock" is in the documents folder, belongs to
the user and has mode 0600, with "quarlapi.sock.crt" beside it; a python3-grpcio client that pins
that certificate but presents none of its own (or one of its own making) is refused; closing the
window ends the program with status 0 and takes the socket and the certificate file away.

With the failure-injecting stand-in of quarl.so where the program looks for the core: the fatal
dialog says "An error occurred. Please restart Kivo. Error: Failed to init grpc client: " and the
stand-in's error, read through AT-SPI; "Exit" ends the program with status 0.

scenario.py calls `configure` with its paths and `check`, then `api_start()`. Every wait is
bounded and waits for the event itself (a file, an accessible object, a process end).
"""

import datetime
import os
import shutil
import stat
import subprocess
import tempfile

import pyatspi
from gi.repository import GLib

from scenario_shell import Kivo, Timeout, click, frames, named, walk, wait_for

KIVO = X11_TOOL = SHOTS = BUILD = None
APP_ID = "com.halvorn.kivo"
WAIT = 30.0
FRAME = "An error occurred. Please restart Kivo. Error: Failed to init grpc client: "
# What the failure-injecting core answers: the client's certificate fails first.
FAULT_TLS_TEXT = "нет случайных чисел: 随机数不足"
check = None
Skip = None


def configure(kivo, x11_tool, shots, build, check_fn, skip):
    global KIVO, X11_TOOL, SHOTS, BUILD, check, Skip
    KIVO, X11_TOOL, SHOTS, BUILD, check, Skip = kivo, x11_tool, shots, build, check_fn, skip


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    subprocess.run([X11_TOOL, "shot", path], check=True, timeout=WAIT)
    print("      screenshot " + path, flush=True)


class Start(Kivo):
    """kivo-desktop (the one at `program`) with fresh folders of its own, in English."""

    def __init__(self, program):
        self.root = tempfile.mkdtemp(prefix="kivo_api_")
        self.documents = os.path.join(self.root, "documents")
        env = dict(os.environ)
        env.update(XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DOCUMENTS_DIR=self.documents, LANG="en_US.UTF-8", LC_ALL="",
                   LC_MESSAGES="")
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([program], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.socket = os.path.join(self.documents, "quarlapi.sock")
        self.cert = self.socket + ".crt"

    def stop(self):
        super().stop()
        shutil.rmtree(self.root, ignore_errors=True)


# --- the accessibility tree ---

def app_of(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def fatal_dialog(pid):
    """The fatal dialog's longest text and the dialog, once it is on screen."""
    app = app_of(pid)
    if app is None:
        return None
    for acc in walk(app):
        try:
            if acc.getRole() != pyatspi.ROLE_DIALOG or not named(acc, "fatal-exit"):
                continue
            labels = [a.name for a in walk(acc)
                      if a.getRole() == pyatspi.ROLE_LABEL and a.name]
        except GLib.Error:
            continue
        if labels:
            return max(labels, key=len), acc
    return None


def close_main_window():
    """Closes the window through its own close control, as a person would, after the first
    start's welcome."""
    frame = wait_for("the window", lambda: frames("kivo"))[0]
    welcome = wait_for("the welcome", lambda: frames("Welcome to Kivo"))
    click(welcome[0], "welcome-close")
    click(frame, "window-close")


# --- the gRPC side, as a stranger sees it ---

def refused_without_the_certificate(start):
    """Whether a client that pins the server's certificate is refused, presenting no certificate
    and presenting one of its own. Returns (refused, details) for each."""
    import grpc
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    with open(start.cert, "rb") as f:
        pem = f.read()
    server = x509.load_pem_x509_certificate(pem)
    try:
        names = server.extensions.get_extension_for_class(
            x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
    except x509.ExtensionNotFound:
        names = []
    if not names:
        names = [a.value for a in server.subject.get_attributes_for_oid(NameOID.COMMON_NAME)]
    target = names[0] if names else "localhost"

    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stranger")])
    own = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
           .public_key(key.public_key()).serial_number(x509.random_serial_number())
           .not_valid_before(now - datetime.timedelta(days=1))
           .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    own_pem = own.public_bytes(serialization.Encoding.PEM)
    own_key = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())

    results = []
    for creds in (grpc.ssl_channel_credentials(root_certificates=pem),
                  grpc.ssl_channel_credentials(root_certificates=pem, private_key=own_key,
                                               certificate_chain=own_pem)):
        channel = grpc.secure_channel("unix:" + start.socket, creds,
                                      options=[("grpc.ssl_target_name_override", target)])
        call = channel.unary_unary("/kivo.api.Api/GenerateX25519KeyPair",
                                   request_serializer=lambda _: b"",
                                   response_deserializer=lambda b: b)
        try:
            call(None, timeout=10)
            results.append((False, "answered"))
        except grpc.RpcError as e:
            results.append((e.code() == grpc.StatusCode.UNAVAILABLE,
                            "%s: %s" % (e.code(), e.details())))
        finally:
            channel.close()
    return results


def with_real_core():
    start = Start(KIVO)
    try:
        try:
            wait_for("the API socket", lambda: os.path.exists(start.socket) or None)
        except Timeout:
            check(False, "api-start: quarlapi.sock appears in the documents folder")
            print(start.output())
            return
        st = os.lstat(start.socket)
        check(stat.S_ISSOCK(st.st_mode), "api-start: quarlapi.sock is a socket")
        check(st.st_uid == os.getuid(), "api-start: quarlapi.sock belongs to the user")
        check(stat.S_IMODE(st.st_mode) == 0o600,
              "api-start: quarlapi.sock has mode 0600 (got %o)" % stat.S_IMODE(st.st_mode))
        check(os.path.isfile(start.cert), "api-start: quarlapi.sock.crt is beside it")
        try:
            import grpc  # noqa: F401
            import cryptography  # noqa: F401
        except ImportError:
            check(False, "api-start: python3-grpcio and python3-cryptography are installed")
            return
        (bare_ok, bare), (own_ok, own) = refused_without_the_certificate(start)
        check(bare_ok, "api-start: a grpcio client without a certificate is refused (%s)" % bare)
        check(own_ok, "api-start: a grpcio client with a certificate of its own is refused (%s)"
              % own)
        shot("api-start-window.png")
        close_main_window()
        status = start.wait("closing the window")
        check(status == 0, "api-start: closing the window exits 0 (got %s)" % status)
        if status != 0:
            print(start.output()[-3000:])
        check(not os.path.exists(start.socket) and not os.path.exists(start.cert),
              "api-start: the socket and the certificate file go with the program")
    finally:
        start.stop()


def fault_app():
    """A copy of the program whose core is the failure-injecting stand-in: the program looks for
    quarl.so beside itself, so the copy has its own assets folder around the same libraries."""
    fault = os.path.join(BUILD, "ui", "tm_linux", "fault_core.so")
    if not os.path.exists(fault):
        raise Skip("the failure-injecting core is not built (target tm_fault_core)")
    root = tempfile.mkdtemp(prefix="kivo_fault_app_")
    here = os.path.dirname(KIVO)
    shutil.copy2(KIVO, os.path.join(root, "kivo-desktop"))
    os.symlink(os.path.join(here, "lib"), os.path.join(root, "lib"))
    if os.path.isdir(os.path.join(here, "assets")):
        os.symlink(os.path.join(here, "assets"), os.path.join(root, "assets"))
    assets = os.path.join(root, "data", "fenra_assets", "packages", "tm_linux", "assets")
    os.makedirs(assets)
    os.symlink(fault, os.path.join(assets, "quarl.so"))
    return root


def with_failing_core():
    root = fault_app()
    start = Start(os.path.join(root, "kivo-desktop"))
    try:
        try:
            text, dialog = wait_for("the fatal dialog", lambda: fatal_dialog(start.proc.pid))
        except Timeout:
            check(False, "api-start: a failing core opens the fatal dialog")
            print(start.output()[-3000:])
            return
        print("      dialog: " + text, flush=True)
        # The client is made when the graph is first built and starts at once: a failure before
        # the window's navigator exists is kept as the start-up error, shown alone after the
        # first frame; one after it comes in the frame.
        check(text in (FAULT_TLS_TEXT, FRAME + FAULT_TLS_TEXT),
              "api-start: the fatal dialog reads the core's error, alone or after \"%s\"" % FRAME)
        shot("api-start-fatal.png")
        click(dialog, "fatal-exit")
        status = start.wait("\"Exit\" of the fatal dialog")
        check(status == 0, "api-start: \"Exit\" ends the program with status 0 (got %s)" % status)
    finally:
        start.stop()
        shutil.rmtree(root, ignore_errors=True)


def api_start():
    with_real_core()
    with_failing_core()
