"""The python, pytorch and huggingface consumers of the installed package,
each run in its own interpreter as a training script would."""

import json
import os
import subprocess
import sys
import textwrap

import blake3
import jsonschema
import pytest

from test_consume import export_bundle
from test_workspace import ok_doc

pytestmark = pytest.mark.python_side

RECEIPT = "vostrel.consumed.json"


@pytest.fixture
def bundle(run_core, tmp_path):
    return export_bundle(run_core, tmp_path)[1]


@pytest.fixture
def plan(run_core, bundle, tmp_path):
    """Plans a consumption of the train split for one consumer; returns the
    plan file, its accepted identity and its run directory."""
    def make(consumer, name="run"):
        art = ok_doc(run_core("consume-plan", bundle, "--split", "train", "--consumer", consumer, "--run-id",
                              f"{consumer}-001", "--output", tmp_path / "runs" / name, "--plan",
                              tmp_path / f"{name}.consume.json"))["artifact"]
        return art["plan"], art["consumption_plan_id"], tmp_path / "runs" / name
    return make


@pytest.fixture
def consume(python_package, tmp_path):
    """Runs a script with the package importable; it prints one JSON value."""
    def run(script, *args, expect_ok=True, timeout=None):
        env = dict(os.environ, PYTHONPATH=str(python_package), HF_HUB_OFFLINE="1",
                   HF_HOME=str(tmp_path / "hf-home"))
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                             capture_output=True, env=env, cwd=tmp_path, timeout=timeout)
        if expect_ok:
            assert out.returncode == 0, out.stderr.decode()
            return json.loads(out.stdout)
        return out
    return run


def split_records(bundle, name="train"):
    """The split's records, read from the shard files named in the manifest."""
    manifest = json.loads(bundle.read_text())
    return [json.loads(line) for shard in manifest["shards"] if shard["split"] == name
            for line in (bundle.parent / shard["path"]).read_bytes().splitlines()]


def assert_receipt(run_core, run_dir, plan_path, plan_id, consumer, bundle):
    receipt_bytes = (run_dir / RECEIPT).read_bytes()
    receipt = json.loads(receipt_bytes)
    schema = ok_doc(run_core("artifact-schema", "training-consumption-receipt"))["artifact"]["schema"]
    jsonschema.Draft202012Validator(schema).validate(receipt)
    plan = json.loads(open(plan_path).read())
    assert receipt["consumption_plan_id"] == plan_id and receipt["consumer"] == consumer
    assert (receipt["run_id"], receipt["bundle_id"], receipt["split"], receipt["run_dir"]) == \
        (plan["run_id"], plan["bundle_id"], plan["split"], plan["run_dir"])
    assert (receipt["records"], receipt["shards"]) == (len(split_records(bundle)), len(plan["shards"]))
    assert receipt["plan"] == str(os.path.realpath(plan_path))
    # Its identity: the digest of its domain text and compact form without it.
    body = {k: v for k, v in receipt.items() if k != "consumption_receipt_id"}
    payload = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
    assert receipt["consumption_receipt_id"] == \
        "consumed_" + blake3.blake3(b"vostrel-training-consumption-receipt-v1\0" + payload).hexdigest()
    assert json.dumps(receipt, indent=2).encode() == receipt_bytes
    return receipt


TORCH_EPOCHS = """
    import json, os, sys
    from torch.utils.data import DataLoader
    from vostrel.adapters.pytorch import TrainingDataset

    plan, accept, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    receipt = os.path.join(json.load(open(plan))["run_dir"], "vostrel.consumed.json")
    dataset = TrainingDataset(plan, accept_plan=accept, seed=seed)
    epochs, published = [], []
    for epoch in (0, 1, 0):
        dataset.set_epoch(epoch)
        ids = [record["id"] for record in DataLoader(dataset, num_workers=2, batch_size=None)]
        epochs.append(ids)
        published.append(os.stat(receipt).st_ino if os.path.exists(receipt) else None)
    print(json.dumps({"epochs": epochs, "published": published}))
"""


def test_pytorch_workers_yield_each_record_once_and_publish_one_receipt(run_core, bundle, plan, consume):
    plan_path, plan_id, run_dir = plan("pytorch")
    result = consume(TORCH_EPOCHS, plan_path, plan_id, 7)
    expected = sorted(r["id"] for r in split_records(bundle))
    first, second, again = result["epochs"]
    for ids in result["epochs"]:
        assert sorted(ids) == expected
    assert first == again and first != second
    # Published by the first epoch and never replaced.
    assert result["published"][0] is not None and len(set(result["published"])) == 1
    assert_receipt(run_core, run_dir, plan_path, plan_id, "pytorch", bundle)
    # Another seed orders the same records differently.
    other = consume(TORCH_EPOCHS, plan_path, plan_id, 8)["epochs"][0]
    assert sorted(other) == expected and other != first


def test_huggingface_streams_with_the_bundle_fields_as_features(run_core, bundle, plan, consume):
    plan_path, plan_id, run_dir = plan("huggingface", "stream")
    result = consume("""
        import json, sys
        from torch.utils.data import DataLoader
        from vostrel.adapters.huggingface import iterable_dataset

        import datasets
        ds = iterable_dataset(sys.argv[1], accept_plan=sys.argv[2])
        expected = datasets.Features({"id": datasets.Value("int64"), "text": datasets.Value("string")})
        rows = list(DataLoader(ds, num_workers=2, batch_size=None))
        print(json.dumps({"features": ds.features == expected, "rows": rows}))
    """, plan_path, plan_id)
    assert result["features"] is True
    assert sorted(result["rows"], key=lambda r: r["id"]) == sorted(split_records(bundle), key=lambda r: r["id"])
    assert_receipt(run_core, run_dir, plan_path, plan_id, "huggingface", bundle)

    plan_path, plan_id, run_dir = plan("huggingface", "memory")
    result = consume("""
        import json, sys
        from vostrel.adapters.huggingface import dataset

        ds = dataset(sys.argv[1], accept_plan=sys.argv[2])
        print(json.dumps({"rows": ds.to_list(), "features": sorted(ds.features)}))
    """, plan_path, plan_id)
    assert result["rows"] == split_records(bundle) and result["features"] == ["id", "text"]
    assert_receipt(run_core, run_dir, plan_path, plan_id, "huggingface", bundle)


PYTHON_STEPS = """
    import json, os, sys
    from vostrel.adapters.python import records

    plan, accept, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    receipt = os.path.join(json.load(open(plan))["run_dir"], "vostrel.consumed.json")
    it = records(plan, accept_plan=accept)
    seen = [next(it) for _ in range(steps)]
    before_end = os.path.exists(receipt)
    rest = list(it)
    print(json.dumps({"seen": seen, "before_end": before_end, "rest": rest, "after_end": os.path.exists(receipt)}))
"""


def test_python_publishes_only_once_the_whole_split_was_handed_out(run_core, bundle, plan, consume):
    plan_path, plan_id, run_dir = plan("python")
    expected = split_records(bundle)
    # Every record but the last handed out, then the last one: the receipt
    # follows the request past the end, never before.
    result = consume(PYTHON_STEPS, plan_path, plan_id, len(expected))
    assert result["seen"] == expected and result["rest"] == []
    assert (result["before_end"], result["after_end"]) == (False, True)
    assert_receipt(run_core, run_dir, plan_path, plan_id, "python", bundle)


def test_partial_consumption_publishes_nothing(bundle, plan, consume):
    cases = [
        ("python", """
            import sys
            from vostrel.adapters.python import records
            it = records(sys.argv[1], accept_plan=sys.argv[2])
            print(len([next(it) for _ in range(int(sys.argv[3]) - 1)]))
        """),
        ("pytorch", """
            import sys
            from torch.utils.data import DataLoader
            from vostrel.adapters.pytorch import TrainingDataset
            loader = DataLoader(TrainingDataset(sys.argv[1], accept_plan=sys.argv[2]), num_workers=2, batch_size=None)
            print(len([r for _, r in zip(range(3), loader)]))
        """),
        ("huggingface", """
            import sys
            from vostrel.adapters.huggingface import iterable_dataset
            print(len(list(iterable_dataset(sys.argv[1], accept_plan=sys.argv[2]).take(int(sys.argv[3]) - 1))))
        """),
    ]
    total = len(split_records(bundle))
    for consumer, script in cases:
        plan_path, plan_id, run_dir = plan(consumer, f"partial-{consumer}")
        assert 0 < consume(script, plan_path, plan_id, total) < total, consumer
        assert not (run_dir / RECEIPT).exists(), consumer


REFUSED = """
    import json, sys
    from vostrel.adapters import ConsumptionError
    adapter, plan, accept = sys.argv[1:4]
    try:
        if adapter == "python":
            from vostrel.adapters.python import records
            it = records(plan, accept_plan=accept)
            if len(sys.argv) > 4:
                # Verified, then a shard changes before it is read.
                shard = open(sys.argv[4], "r+b")
                data = shard.read()
                shard.seek(0)
                shard.write(data.replace(b'"t', b'"u', 1))
                shard.close()
            yielded = [r for r in it]
        elif adapter == "pytorch":
            from vostrel.adapters.pytorch import TrainingDataset
            yielded = list(TrainingDataset(plan, accept_plan=accept))
        else:
            from vostrel.adapters.huggingface import iterable_dataset
            yielded = list(iterable_dataset(plan, accept_plan=accept))
        print(json.dumps({"yielded": len(yielded)}))
    except ConsumptionError as e:
        print(json.dumps({"code": e.code, "message": e.message, "remediation": e.remediation,
                          "next_actions": e.next_actions, "yielded": len(locals().get("yielded", []))}))
"""


def test_tampered_or_unaccepted_consumptions_are_refused_before_any_record(bundle, plan, consume):
    plans = {c: plan(c, f"refused-{c}") for c in ("python", "pytorch", "huggingface")}
    # Wrong identity, and a plan bound to another adapter.
    python_plan, python_id, _ = plans["python"]
    torch_plan, torch_id, _ = plans["pytorch"]
    for args, code in [(("python", python_plan, torch_id), "CONSUMPTION_NOT_AUTHORIZED"),
                       (("pytorch", python_plan, python_id), "INVALID_ARGUMENT")]:
        assert consume(REFUSED, *args)["code"] == code, args
    # A refused identity: the refusal names the one the plan has, and how to accept it.
    for consumer, (plan_path, plan_id, _) in plans.items():
        result = consume(REFUSED, consumer, plan_path, torch_id if consumer != "pytorch" else python_id)
        assert result["message"] == (f"accepted training consumption plan identity does not match: {plan_path} is "
                                     f"plan {plan_id}, not {torch_id if consumer != 'pytorch' else python_id}")
        assert f'accept_plan="{plan_id}"' in result["remediation"] and "execution.accept_plan" in result["remediation"]
        assert result["next_actions"] == [{"command": "consume-info",
                                           "args": [plan_path, "--verify", "--accept-plan", plan_id]}]
        assert result["yielded"] == 0

    # A shard changed after planning: every adapter refuses at the start.
    manifest = json.loads(bundle.read_text())
    first = bundle.parent / next(s["path"] for s in manifest["shards"] if s["split"] == "train")
    original = first.read_bytes()
    first.write_bytes(original.replace(b'"t', b'"u', 1))
    for consumer, (plan_path, plan_id, run_dir) in plans.items():
        result = consume(REFUSED, consumer, plan_path, plan_id)
        assert (result["code"], result["yielded"]) == ("STALE_CONSUMPTION_INPUT", 0), consumer
        assert not run_dir.exists()

    # Changed between verification and reading: that shard's digest refuses it.
    first.write_bytes(original)
    result = consume(REFUSED, "python", python_plan, python_id, first)
    assert result["code"] == "STALE_CONSUMPTION_INPUT" and "does not match its shard identity" in result["message"]
    assert not (plans["python"][2] / RECEIPT).exists()


TAMPERED_AFTER_VERIFY = """
    import json, os, sys
    import vostrel
    from vostrel.adapters import ConsumptionError
    adapter, plan, accept, shard, tamper = sys.argv[1:6]
    if adapter == "python":
        from vostrel.adapters.python import records
        source = records(plan, accept_plan=accept)
    else:
        from torch.utils.data import DataLoader
        if adapter == "pytorch":
            from vostrel.adapters.pytorch import TrainingDataset
            dataset = TrainingDataset(plan, accept_plan=accept)
        else:
            from vostrel.adapters.huggingface import iterable_dataset
            dataset = iterable_dataset(plan, accept_plan=accept)
        source = DataLoader(dataset, num_workers=2, batch_size=None)
    # Verified; the shard changes before it is read.
    if tamper == "fifo":
        os.unlink(shard)
        os.mkfifo(shard)
    else:
        data = open(shard, "rb").read()
        open(shard, "wb").write(data.replace(b'"t', b'"u', 1))
    try:
        print(json.dumps({"yielded": sum(1 for _ in source)}))
    except vostrel.VostrelError as e:
        print(json.dumps({"class": type(e).__name__, "consumption": isinstance(e, ConsumptionError),
                          "code": e.code, "message": e.message}))
"""


@pytest.mark.parametrize("consumer,tamper,finding", [
    ("python", "fifo", "is not the planned regular file"),
    ("pytorch", "fifo", "is not the planned regular file"),
    ("pytorch", "rewritten", "does not match its shard identity"),
    ("huggingface", "rewritten", "does not match its shard identity"),
])
def test_a_shard_changed_after_verification_is_refused_with_its_code(bundle, plan, consume, consumer, tamper,
                                                                      finding):
    plan_path, plan_id, run_dir = plan(consumer)
    manifest = json.loads(bundle.read_text())
    relative = next(s["path"] for s in manifest["shards"] if s["split"] == "train")
    # A FIFO in the shard's place must be refused, not waited on.
    try:
        result = consume(TAMPERED_AFTER_VERIFY, consumer, plan_path, plan_id, bundle.parent / relative, tamper,
                         timeout=120)
    finally:
        if tamper == "fifo":
            # Lets a reader still blocked on it (a worker left behind) go.
            try:
                os.close(os.open(bundle.parent / relative, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
    assert result == {"class": "ConsumptionError", "consumption": True, "code": "STALE_CONSUMPTION_INPUT",
                      "message": "training consumption bundle or split changed after planning: "
                                 f"{relative} {finding}"}
    assert not (run_dir / RECEIPT).exists()


ERRORS = {
    # A message with ": " and a line of its own shaped like a traceback's last.
    "adapter": lambda api, core: core.ConsumptionError(
        "STALE_CONSUMPTION_INPUT", "shards/a.jsonl: changed\nvostrel.adapters._core.ConsumptionError: X: y",
        "plan again", True, [{"command": "consume-plan", "args": ["x"]}],
        {"error": {"code": "STALE_CONSUMPTION_INPUT"}}, 3),
    "document": lambda api, core: api.VostrelError.from_document(
        {"agent_api_version": 1, "error": {"code": "CONSUMPTION_NOT_AUTHORIZED", "message": "wrong: id",
                                           "retryable": False, "remediation": {"summary": "accept it"}},
         "next_actions": [{"command": "consume-info", "args": []}]}, 2),
}


@pytest.mark.parametrize("kind", sorted(ERRORS))
def test_errors_survive_pickling_and_the_dataloader_worker_reraise(kind):
    import pickle
    from pathlib import Path

    from torch._utils import ExceptionWrapper

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
    from vostrel import api
    from vostrel.adapters import _core as core

    error = ERRORS[kind](api, core)
    members = ("code", "message", "remediation", "retryable", "next_actions", "document", "status")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error) and str(copy) == str(error)
    assert [getattr(copy, m) for m in members] == [getattr(error, m) for m in members]

    # As a worker sends it: the class and the formatted traceback, here with a cause.
    try:
        try:
            raise OSError("underneath")
        except OSError as cause:
            raise error from cause
    except api.VostrelError:
        wrapped = ExceptionWrapper(where="in DataLoader worker process 1")
    with pytest.raises(api.VostrelError) as caught:
        wrapped.reraise()
    rebuilt = caught.value
    assert type(rebuilt) is type(error) and str(rebuilt) == str(error)
    assert (rebuilt.code, rebuilt.message) == (error.code, error.message)
    assert "in DataLoader worker process 1" in "".join(getattr(rebuilt, "__notes__", [""]))
