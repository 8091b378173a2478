// Fake transform providers for the process and run tests: an executable
// Python script that plays the interpreter, so its behaviour is whatever
// the test writes after the prelude.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "temp_dir.hpp"
#include "source_dir.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::testing {

inline std::filesystem::path test_python() { return std::filesystem::path(source_dir()) / ".venv" / "bin" / "python3"; }

// Helpers the body can use: `request` (the decoded request), `raw` (its
// bytes), `answer(obj, code=0)`, `probe_ok()`, `execute_ok(text, schema,
// rows=None, size=None)`, `error(code, message, remediation, details=None)`.
inline constexpr std::string_view kFakePrelude = R"PY(
import json, os, sys
raw = sys.stdin.buffer.read()
request = json.loads(raw) if raw else {}
IDENTITY = {"protocol": "vostrel.transform-provider.v1", "protocol_version": 1,
            "implementation": "vostrel-duckdb-python", "implementation_version": "0.9.0",
            "duckdb_version": "1.0.0", "python_implementation": "CPython", "python_version": "3.11.7",
            "serializer_version": 1, "source_loader_policy_version": 2, "sql_policy_version": 1,
            "provider_id": "provider_" + "0" * 64}
def answer(obj, code=0):
    sys.stdout.write(obj if isinstance(obj, str) else json.dumps(obj))
    sys.stdout.flush()
    os._exit(code)
def base(status):
    return {"protocol": "vostrel.transform-provider.v1", "protocol_version": 1,
            "correlation_id": request.get("correlation_id", ""), "status": status}
def probe_ok():
    answer(dict(base("ok"), provider=IDENTITY, lockdown_supported=True))
def execute_ok(text, schema, rows=None, size=None):
    with open(request["candidate_path"], "w") as f:
        f.write(text)
    answer(dict(base("ok"), provider=request["expected_provider"], schema=schema,
                rows=text.count("\n") if rows is None else rows,
                bytes=len(text.encode()) if size is None else size, candidate_complete=True))
def error(code, message, remediation, details=None):
    answer(dict(base("error"), error={"code": code, "message": message, "remediation": remediation,
                                      "details": details}), 1)
ID_SCHEMA = [{"name": "id", "value_type": "integer", "nullable": False}]
)PY";

// Writes an executable fake provider at dir/name running `body` after the
// prelude.
inline std::filesystem::path write_fake_provider(const std::filesystem::path& dir, std::string_view body,
                                                 std::string_view name = "fake-python") {
    std::filesystem::path script = dir / name;
    write_file(script, "#!" + test_python().string() + "\n" + std::string(kFakePrelude) + std::string(body) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// The reason a provider protocol error gives, or what the error is instead.
inline std::string reason_of(const Error& e) {
    auto* p = e.find<transform::TransformProviderProtocolError>();
    return p ? p->reason : "not a protocol error: " + e.render();
}

}  // namespace vostrel_core::testing
