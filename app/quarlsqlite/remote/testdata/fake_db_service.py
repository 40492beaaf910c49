#!/usr/bin/python3
"""A stand-in for the database service kivo.db.DbService, for the remote store's tests.

It serves rows from a JSON file over TLS on 127.0.0.1 and writes one JSON line per call it receives
to a log: the method, the "secret" metadata entry (null when absent) and the request as a JSON
object whose keys are the fields present in it. It knows nothing of the client's code: it is built
from db.proto alone (compiled at start with protoc) and the service's contract.

  fake_db_service.py --proto-dir DIR --cert PEM --key PEM --rows JSON --log FILE --port-file FILE
                     [--secret S] [--hang METHOD ...]

--rows holds {"rows": [DbOutboundHandler as JSON, ...], "groups": {"name": [ids]}}.
--secret: calls without that secret are refused with UNAUTHENTICATED.
--hang: calls of that method are never answered (until the client gives up).
The chosen port is written to --port-file once the server listens.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from concurrent import futures

import grpc
from google.protobuf import json_format

SERVICE = "kivo.db.DbService"


def load_schema(proto_dir):
    out = tempfile.mkdtemp(prefix="fake-db-proto-")
    subprocess.run(["protoc", "-I", proto_dir, "--python_out=" + out, "kivo/db/db.proto"],
                   check=True)
    sys.path.insert(0, out)
    from kivo.db import db_pb2  # noqa: E402
    # The module is loaded: the generated files are no longer needed, and the service usually
    # ends by a signal, which leaves no moment to remove them later.
    sys.path.remove(out)
    shutil.rmtree(out, ignore_errors=True)
    return db_pb2


def end_with_parent():
    """A test that crashes leaves no service behind: end with the test process."""
    pr_set_pdeathsig = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit(1)


def main():
    end_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto-dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--rows", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--secret")
    ap.add_argument("--hang", action="append", default=[])
    args = ap.parse_args()

    pb = load_schema(args.proto_dir)
    with open(args.rows) as f:
        data = json.load(f)
    rows = [json_format.ParseDict(r, pb.DbOutboundHandler()) for r in data.get("rows", [])]
    rows.sort(key=lambda r: r.id)
    groups = data.get("groups", {})
    log_lock = threading.Lock()
    log_file = open(args.log, "a", buffering=1)

    def record(method, request, context):
        secret = None
        for key, value in context.invocation_metadata():
            if key == "secret":
                secret = value
        line = json.dumps({
            "method": method,
            "secret": secret,
            "request": json_format.MessageToDict(request, preserving_proto_field_name=True),
        })
        with log_lock:
            log_file.write(line + "\n")
            log_file.flush()
        if args.secret is not None and secret != args.secret:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "wrong secret")
        if method in args.hang:
            gone = threading.Event()
            context.add_callback(gone.set)
            gone.wait()
            context.abort(grpc.StatusCode.CANCELLED, "client went away")

    def get_handler(request, context):
        record("GetHandler", request, context)
        for r in rows:
            if r.id == request.id:
                return r
        context.abort(grpc.StatusCode.NOT_FOUND, "record not found")

    def get_all(request, context):
        record("GetAllHandlers", request, context)
        return pb.DbHandlers(handlers=rows)

    def by_group(request, context):
        record("GetHandlersByGroup", request, context)
        ids = groups.get(request.group, [])
        return pb.DbHandlers(handlers=[r for i in ids for r in rows if r.id == i])

    def batched(request, context):
        record("GetBatchedHandlers", request, context)
        page = rows[request.offset:request.offset + request.batch_size]
        return pb.DbHandlers(handlers=page)

    def update(request, context):
        record("UpdateHandler", request, context)
        return pb.Receipt()

    def add_domain(request, context):
        record("AddGeoDomain", request, context)
        return pb.Receipt()

    def unary(fn, req):
        return grpc.unary_unary_rpc_method_handler(
            fn, request_deserializer=req.FromString,
            response_serializer=lambda m: m.SerializeToString())

    handler = grpc.method_handlers_generic_handler(SERVICE, {
        "GetHandler": unary(get_handler, pb.GetHandlerRequest),
        "GetAllHandlers": unary(get_all, pb.GetAllHandlersRequest),
        "GetHandlersByGroup": unary(by_group, pb.GetHandlersByGroupRequest),
        "GetBatchedHandlers": unary(batched, pb.GetBatchedHandlersRequest),
        "UpdateHandler": unary(update, pb.UpdateHandlerRequest),
        "AddGeoDomain": unary(add_domain, pb.AddGeoDomainRequest),
    })

    with open(args.cert, "rb") as f:
        cert = f.read()
    with open(args.key, "rb") as f:
        key = f.read()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)

    # Ends by SIGTERM's default action; every call is already in the log.
    server.wait_for_termination()


if __name__ == "__main__":
    main()
