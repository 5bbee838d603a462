#!/usr/bin/python3
"""Lifecycles through Python's grpcio, a client independent of grpc++.

    lifecycle_client.py --target 127.0.0.1:PORT --stubs DIR --control SOCKET

DIR holds protocol_pb2.py and protocol_pb2_grpc.py made by protoc from proto/protocol.proto;
SOCKET is the simulated host's control socket. Against an agent on the simulated host's
built-in scenario (with a public key in its home for a migration's remote log-in), watched
through StateEvents from the start: a VM made from scratch with two disks and two interfaces,
taken through its states and edits to its deletion; a container made from a template, started
and migrated to the second host under a new name; two networks made, an interface put on one,
both deleted; every mutating method sent again under a task id it already ran under; the SDK
connection lost while a task runs. Every task is followed to its end through the events and
checked through GetTask, and the store through GetVe, ListVes, GetVn and ListVns. Prints each
failed check; the exit status is 0 only when none failed.
"""

import argparse
import queue
import socket
import sys
import threading

import grpc

MIB = 1024 * 1024
RUNNING_VE = "4f1e0d2c-1111-4a5b-8c9d-00000000000a"  # web-01 of the built-in scenario
STOPPED_VE = "4f1e0d2c-2222-4a5b-8c9d-00000000000b"  # db-01
TEMPLATE = "4f1e0d2c-5555-4a5b-8c9d-00000000000e"  # ubuntu-template
REMOTE_HOST, REMOTE_PORT = "198.51.100.20", 64000  # the second host
EVENT_WAIT = 20.0  # seconds an event may take before the scenario gives up


class Failures:
    def __init__(self):
        self.count = 0
        self.where = ""

    def check(self, ok, what):
        if not ok:
            self.count += 1
            print(f"FAILED [{self.where}]: {what}", flush=True)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}: got {got!r}, want {want!r}")


class Sim:
    """The simulated host's control socket: one command per connection, answered with data
    lines and then "ok" or "error: <why>"."""

    def __init__(self, path):
        self.path = path

    def __call__(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.path)
            s.sendall(command.encode() + b"\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        lines = reply.decode().splitlines()
        if not lines or lines[-1] != "ok":
            raise SystemExit(f"sim command {command!r} failed: {reply!r}")
        return lines[:-1]


class Feed:
    """Every StateEvent of one subscription, in order, read on a thread of its own."""

    def __init__(self, stub, pb, subscriber):
        self._events = queue.Queue()
        self._call = stub.StateEvents(pb.StateEventSubscription(subscriber_id=subscriber))
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for event in self._call:
                self._events.put(event)
        except grpc.RpcError:
            pass
        self._events.put(None)

    def next(self):
        try:
            return self._events.get(timeout=EVENT_WAIT)
        except queue.Empty:
            return None

    def close(self):
        self._call.cancel()
        self._thread.join()


class Client:
    def __init__(self, target, pb, pb_grpc, failures, sim):
        self.sim = sim
        self.gone = set()  # VEs deleted or migrated away by the scenarios
        # The environment's proxies, if any, are not for a local agent.
        self.channel = grpc.insecure_channel(target, options=[("grpc.enable_http_proxy", 0)])
        self.stub = pb_grpc.ComputeStub(self.channel)
        self.pb = pb
        self.f = failures
        self.feed = Feed(self.stub, pb, "python-lifecycle")
        first = self.feed.next()
        if not (first is not None and first.event_type == "full_state_update"):
            raise SystemExit("StateEvents did not start with the whole picture")
        self.picture = first.state

    def close(self):
        self.feed.close()
        self.channel.close()

    def send(self, method, request, task_id):
        """The answer to the request sent under task_id."""
        return getattr(self.stub, method)(request, metadata=[("x-task-id", task_id)],
                                          timeout=EVENT_WAIT)

    def perform(self, method, request, task_id, operation, target):
        """Sends the request under task_id, checks the PENDING answer and follows the events
        to the task's final update."""
        pb = self.pb
        out = {"progress": [], "final": None, "states": [], "changed": None, "deleted": False,
               "others": []}
        task = self.send(method, request, task_id).task
        self.f.equal(task.uuid, task_id, "task id")
        self.f.equal(task.operation, operation, "operation")
        self.f.equal(task.state, pb.Task.PENDING, "state of the answer")
        self.f.equal(task.ve_id if task.HasField("ve_id") else task.vn_id, target, "target")
        while True:
            event = self.feed.next()
            if not self.f.check(event is not None, f"no final update of task {task_id}"):
                return out
            kind = event.event_type
            if kind == "task_state_changed" and event.task_state_update.uuid == task_id:
                update = event.task_state_update
                if update.state == pb.Task.RUNNING:
                    out["progress"].append(update.message)
                    continue
                out["final"] = update
                break
            if kind == "ve_state_changed" and event.ve_state_update.uuid == target:
                out["states"].append(event.ve_state_update.state)
            elif kind == "ve_changed" and event.ve_update.uuid == target:
                out["states"].append(event.ve_update.state)
                out["changed"] = event.ve_update
            elif kind == "ve_deleted" and event.ve_delete.uuid == target:
                out["deleted"] = True
            elif kind == "ve_deleted" and event.ve_delete.uuid in self.gone:
                pass  # the host's own, later notice of a VE that left before
            else:
                out["others"].append(kind)
        if out["deleted"]:
            self.gone.add(target)
        stored = self.get_task(task_id)
        if self.f.check(stored is not None, "GetTask does not know the task"):
            self.f.equal(stored.state, out["final"].state, "GetTask state")
            self.f.equal(stored.message, out["final"].message, "GetTask message")
            self.f.equal(stored.operation, operation, "GetTask operation")
        return out

    def _found(self, method, call):
        """The answer of a read, or None when the agent answers NOT_FOUND (any other status is
        a failed check)."""
        try:
            return call()
        except grpc.RpcError as e:
            self.f.equal(e.code(), grpc.StatusCode.NOT_FOUND, f"{method} status")
            return None

    def get_ve(self, uuid):
        return self._found("GetVe", lambda: self.stub.GetVe(self.pb.GetVeRequest(uuid=uuid),
                                                            timeout=EVENT_WAIT).ve)

    def listed(self, uuid):
        return [ve for ve in self.stub.ListVes(self.pb.ListVesRequest(), timeout=EVENT_WAIT).ves if ve.uuid == uuid]

    def get_task(self, uuid):
        return self._found("GetTask", lambda: self.stub.GetTask(self.pb.GetTaskRequest(uuid=uuid),
                                                                timeout=EVENT_WAIT).task)

    def until(self, stop, note=None):
        """Reads events until stop(event) holds; False when the feed ran dry first."""
        while True:
            event = self.feed.next()
            if event is None:
                return False
            if note is not None:
                note(event)
            if stop(event):
                return True

    def get_vn(self, name):
        request = self.pb.GetVnRequest(vn=self.pb.GetVn(name=name))
        return self._found("GetVn", lambda: self.stub.GetVn(request, timeout=EVENT_WAIT).vn)

    def vn_names(self):
        return sorted(vn.name for vn in self.stub.ListVns(self.pb.ListVnsRequest(), timeout=EVENT_WAIT).vns)


def task_id(n):
    return f"9e8d7c6b-0000-4000-8000-{n:012d}"


def vm_lifecycle(c):
    """A VM from scratch through every state and edit to its deletion."""
    pb, f = c.pb, c.f
    f.where = "vm"
    uuid = "9e8d7c6b-1111-4000-8000-00000000000a"
    ve = pb.CreateVe(uuid=uuid, name="py-vm", kind=pb.Ve.VM, vcpus=2, memory=1024 * MIB)
    for size in (2048 * MIB, 1024 * MIB):
        ve.disks.add(mode=pb.VeDisk.IMAGE, size=size, bus=pb.Bus.SATA)
    ve.ifaces.add(mode=pb.VeIface.ROUTED)
    ve.ifaces.add(mode=pb.VeIface.BRIDGED, network_id="Bridged")
    out = c.perform("CreateVe", pb.CreateVeRequest(ve=ve), task_id(1), pb.Operation.CREATE_VE,
                    uuid)
    if out["final"] is None:
        return
    f.equal(out["progress"], ["Starting VM 'py-vm' creation"], "creation progress")
    f.equal(out["final"].state, pb.Task.COMPLETED, "creation state")
    f.equal(out["final"].message, "Operation create VM completed", "creation message")
    f.equal(out["others"], [], "other events during the creation")
    f.check(out["changed"] is not None, "no ve_changed of the new VE before the task's end")
    made = c.get_ve(uuid)
    if f.check(made is not None, "GetVe does not know the new VE"):
        f.equal(made.name, "py-vm", "name")
        f.equal(made.state, pb.VeState.STOPPED, "state after creation")
        f.equal([d.size for d in made.disks], [2048 * MIB, 1024 * MIB], "disks")
        f.equal([i.mode for i in made.ifaces], [pb.VeIface.ROUTED, pb.VeIface.BRIDGED], "ifaces")
        f.equal(made.ifaces[1].network, "Bridged", "bridged iface's network")

    def on_ve(message, **fields):
        return message(ve=pb.GetVe(uuid=uuid), **fields)

    change = ["Starting VE property update", "Retrieved VM configuration",
              "Starting VM configuration editing", "Applying property changes",
              "Changes committed successfully, retrieving updated configuration"]
    add_disk = ["Starting disk addition to VM", "Start VM configuration editing",
                "Adding disk device to VM"]
    remove_disk = ["Starting disk removal from VM", "Start VM configuration editing",
                   "Removing disk from VM"]
    add_iface = ["Starting interface addition to VM", "Start VM configuration editing",
                 "Adding network interface to VM"]
    remove_iface = ["Starting interface removal from VM", "Start VM configuration editing",
                    "Removing network interface from VM"]
    S = pb.VeState
    # (method, request, operation, progress, final message, state reached or None, check)
    steps = [
        ("StartVe", on_ve(pb.StartVeRequest), pb.Operation.START_VE, [], "start VM", S.RUNNING,
         None),
        ("PauseVe", on_ve(pb.PauseVeRequest), pb.Operation.PAUSE_VE, [], "pause VM", S.PAUSED,
         None),
        ("ResumeVe", on_ve(pb.ResumeVeRequest), pb.Operation.RESUME_VE, [], "resume VM",
         S.RUNNING, None),
        ("SuspendVe", on_ve(pb.SuspendVeRequest), pb.Operation.SUSPEND_VE, [], "suspend VM",
         S.SUSPENDED, None),
        ("ResumeVe", on_ve(pb.ResumeVeRequest), pb.Operation.RESUME_VE, [], "resume VM",
         S.RUNNING, None),
        ("RebootVe", on_ve(pb.RebootVeRequest), pb.Operation.REBOOT_VE, [], "reset VM",
         S.RUNNING, None),
        ("StopVe", on_ve(pb.StopVeRequest), pb.Operation.STOP_VE, [], "stop VM", S.STOPPED, None),
        ("StartVe", on_ve(pb.StartVeRequest), pb.Operation.START_VE, [], "start VM", S.RUNNING,
         None),
        ("StopVe", on_ve(pb.StopVeRequest, force=True), pb.Operation.STOP_VE, [], "stop VM",
         S.STOPPED, None),
        ("ChangeVe", on_ve(pb.ChangeVeRequest,
                           changes=pb.ChangeVe(name="py-vm-2", memory=3072 * MIB)),
         pb.Operation.CHANGE_VE, change, "change VM", S.STOPPED,
         lambda v: (f.equal(v.name, "py-vm-2", "new name"),
                    f.equal(v.memory, 3072 * MIB, "new memory"))),
        ("AddVeDisk", on_ve(pb.AddVeDiskRequest,
                            disk=pb.CreateVeDisk(mode=pb.VeDisk.IMAGE, size=512 * MIB,
                                                 bus=pb.Bus.SCSI)),
         pb.Operation.ADD_VE_DISK, add_disk, "add disk", S.STOPPED,
         lambda v: f.equal([(d.index, d.size) for d in v.disks],
                           [(0, 2048 * MIB), (1, 1024 * MIB), (2, 512 * MIB)], "disks")),
        ("RemoveVeDisk", on_ve(pb.RemoveVeDiskRequest, disk=pb.GetVeDisk(index=0)),
         pb.Operation.REMOVE_VE_DISK, remove_disk, "remove disk", S.STOPPED,
         lambda v: f.equal([d.index for d in v.disks], [1, 2], "disks left")),
        ("AddVeIface", on_ve(pb.AddVeIfaceRequest,
                             iface=pb.CreateVeIface(mode=pb.VeIface.BRIDGED,
                                                    network_id="Host-Only", mac="001C42001A2B")),
         pb.Operation.ADD_VE_IFACE, add_iface, "add interface", S.STOPPED,
         lambda v: f.equal([(i.index, i.network, i.mac) for i in v.ifaces][2:],
                           [(2, "Host-Only", "001C42001A2B")], "new iface")),
        ("RemoveVeIface", on_ve(pb.RemoveVeIfaceRequest, iface=pb.GetVeIface(index=0)),
         pb.Operation.REMOVE_VE_IFACE, remove_iface, "remove interface", S.STOPPED,
         lambda v: f.equal([i.index for i in v.ifaces], [1, 2], "ifaces left")),
        ("DeleteVe", on_ve(pb.DeleteVeRequest), pb.Operation.DELETE_VE, [], "delete VM", None,
         None),
    ]
    for n, (method, request, operation, progress, text, reached, check) in enumerate(steps, 2):
        f.where = f"vm step {n}: {method}"
        out = c.perform(method, request, task_id(n), operation, uuid)
        if out["final"] is None:
            return
        f.equal(out["progress"], progress, "progress")
        f.equal(out["final"].state, pb.Task.COMPLETED, "final state")
        f.equal(out["final"].message, f"Operation {text} completed", "final message")
        f.equal(out["others"], [], "other events")
        if reached is None:
            f.check(out["deleted"], "no ve_deleted before the task's end")
            f.check(c.get_ve(uuid) is None, "GetVe still knows the VE")
            f.equal(c.listed(uuid), [], "ListVes")
            continue
        f.check(out["states"] and out["states"][-1] == reached,
                f"states before the end: {list(out['states'])}, want last {reached}")
        stored = c.get_ve(uuid)
        if f.check(stored is not None, "GetVe does not know the VE"):
            f.equal(stored.state, reached, "GetVe state")
            f.equal(len(c.listed(uuid)), 1, "ListVes entries")
            if check is not None and f.check(out["changed"] is not None, "no ve_changed"):
                check(out["changed"])
                check(stored)
    f.where = "vm"
    f.equal(len(c.stub.ListVes(pb.ListVesRequest(), timeout=EVENT_WAIT).ves), len(c.picture.ves), "VEs at the end")


def container_migration(c):
    """A container from a template, started, migrated to the second host under a new name."""
    pb, f = c.pb, c.f
    f.where = "container"
    uuid = "9e8d7c6b-2222-4000-8000-00000000000b"
    ve = pb.CreateVe(uuid=uuid, name="py-ct", kind=pb.Ve.CT, template=TEMPLATE, vcpus=1,
                     memory=512 * MIB)
    out = c.perform("CreateVe", pb.CreateVeRequest(ve=ve, start=True), task_id(50),
                    pb.Operation.CREATE_VE, uuid)
    if out["final"] is None:
        return
    f.equal(out["progress"], ["Starting Container 'py-ct' creation", "Applying property changes"],
            "creation progress")
    f.equal(out["final"].state, pb.Task.COMPLETED, "creation state")
    f.equal(out["final"].message, "Operation create VM completed", "creation message")
    f.equal(out["others"], [], "other events during the creation")
    f.check(out["states"] and out["states"][-1] == pb.VeState.RUNNING,
            f"states before the end: {list(out['states'])}, want last RUNNING")
    made = c.get_ve(uuid)
    if f.check(made is not None, "GetVe does not know the container"):
        f.equal((made.name, made.kind, made.state, made.memory, made.is_template),
                ("py-ct", pb.Ve.CT, pb.VeState.RUNNING, 512 * MIB, False), "GetVe")

    f.where = "migration"
    request = pb.MigrateVeRequest(ve=pb.GetVe(uuid=uuid), host=REMOTE_HOST, port=REMOTE_PORT,
                                  name="py-ct-moved", path="/vz/py-ct-moved")
    out = c.perform("MigrateVe", request, task_id(51), pb.Operation.MIGRATE_VE, uuid)
    if out["final"] is None:
        return
    f.equal(out["progress"], ["Migrating VM"], "progress")
    f.equal(out["final"].state, pb.Task.COMPLETED, "final state")
    f.equal(out["final"].message, "Operation migrate VM completed", "final message")
    f.check(out["deleted"], "the VE did not leave the store before the task's end")
    f.equal(out["others"], [], "other events")
    f.check(c.get_ve(uuid) is None, "GetVe still knows the VE")
    f.equal(c.listed(uuid), [], "ListVes")
    # On the second host under its new name and home; gone from the first.
    remote = c.sim("vms remote 0")
    f.check(any(line.startswith("{" + uuid + "}") and " py-ct-moved home /vz/py-ct-moved" in line
                for line in remote), f"not on the second host: {remote}")
    f.check(all(uuid not in line for line in c.sim("vms")), "still on the first host")


def task_ids_again(c):
    """Every mutating method once to its end, then again under the same task id: the stored
    task comes back, and the host sees no call."""
    pb, f = c.pb, c.f
    uuid = "9e8d7c6b-4444-4000-8000-00000000000d"
    other = "9e8d7c6b-4444-4000-8000-00000000000e"

    def on_ve(message, ve=uuid, **fields):
        return message(ve=pb.GetVe(uuid=ve), **fields)

    def vm(ve, name):
        made = pb.CreateVe(uuid=ve, name=name, kind=pb.Ve.VM, vcpus=2, memory=1024 * MIB)
        made.disks.add(mode=pb.VeDisk.IMAGE, size=2048 * MIB, bus=pb.Bus.SATA)
        made.ifaces.add(mode=pb.VeIface.BRIDGED, network_id="Bridged")
        return pb.CreateVeRequest(ve=made)

    O = pb.Operation
    requests = [
        ("CreateVe", vm(uuid, "py-again"), O.CREATE_VE, uuid),
        ("StartVe", on_ve(pb.StartVeRequest), O.START_VE, uuid),
        ("RebootVe", on_ve(pb.RebootVeRequest), O.REBOOT_VE, uuid),
        ("RestartVe", on_ve(pb.RestartVeRequest), O.RESTART_VE, uuid),
        ("PauseVe", on_ve(pb.PauseVeRequest), O.PAUSE_VE, uuid),
        ("ResumeVe", on_ve(pb.ResumeVeRequest), O.RESUME_VE, uuid),
        ("SuspendVe", on_ve(pb.SuspendVeRequest), O.SUSPEND_VE, uuid),
        ("StopVe", on_ve(pb.StopVeRequest, force=True), O.STOP_VE, uuid),
        ("ChangeVe", on_ve(pb.ChangeVeRequest, changes=pb.ChangeVe(name="py-again-2")),
         O.CHANGE_VE, uuid),
        ("AddVeDisk", on_ve(pb.AddVeDiskRequest,
                            disk=pb.CreateVeDisk(mode=pb.VeDisk.IMAGE, size=512 * MIB,
                                                 bus=pb.Bus.SCSI)), O.ADD_VE_DISK, uuid),
        ("RemoveVeDisk", on_ve(pb.RemoveVeDiskRequest, disk=pb.GetVeDisk(index=1)),
         O.REMOVE_VE_DISK, uuid),
        ("AddVeIface", on_ve(pb.AddVeIfaceRequest,
                             iface=pb.CreateVeIface(mode=pb.VeIface.BRIDGED,
                                                    network_id="Bridged", mac="001C42003C4D")),
         O.ADD_VE_IFACE, uuid),
        ("RemoveVeIface", on_ve(pb.RemoveVeIfaceRequest, iface=pb.GetVeIface(index=1)),
         O.REMOVE_VE_IFACE, uuid),
        ("MigrateVe", on_ve(pb.MigrateVeRequest, host=REMOTE_HOST, port=REMOTE_PORT,
                            name="py-again-moved", path="/vz/py-again-moved"), O.MIGRATE_VE,
         uuid),
        ("CreateVe", vm(other, "py-again-other"), O.CREATE_VE, other),
        ("DeleteVe", on_ve(pb.DeleteVeRequest, ve=other), O.DELETE_VE, other),
        ("CreateVn", pb.CreateVnRequest(vn=pb.CreateVn(name="py-again-vn", kind=pb.Vn.BRIDGED)),
         O.CREATE_VN, "py-again-vn"),
        ("DeleteVn", pb.DeleteVnRequest(vn=pb.DeleteVn(name="py-again-vn")), O.DELETE_VN,
         "py-again-vn"),
    ]
    stored = []
    out = None
    for n, (method, request, operation, target) in enumerate(requests, 300):
        f.where = f"once {n}: {method}"
        out = c.perform(method, request, task_id(n), operation, target)
        if out["final"] is None:
            return
        f.equal(out["final"].state, pb.Task.COMPLETED, f"final state ({out['final'].message})")
        stored.append(c.get_task(task_id(n)))
        # The store learns of a network from the host, before or after its task's end: the
        # network is deleted only once the store has it, and the deletion reaches the store
        # before the repeats.
        if method in ("CreateVn", "DeleteVn"):
            kind = "vn_changed" if method == "CreateVn" else "vn_deleted"
            if kind not in out["others"]:
                f.check(c.until(lambda e, kind=kind: e.event_type == kind), f"no {kind}")

    # Releases of what the earlier tasks held may trail their ends; they are not calls.
    c.sim("idle 60000")
    c.sim("journal clear")
    for n, (method, request, _, _) in enumerate(requests, 300):
        f.where = f"again {n}: {method}"
        task = c.send(method, request, task_id(n)).task
        f.equal(task.SerializeToString(), stored[n - 300].SerializeToString(), "the stored task")
        f.equal(task.state, pb.Task.COMPLETED, "state")
    # An id is the task's whatever the method: a DeleteVe under the first CreateVe's id answers
    # the creation and deletes nothing.
    f.where = "again under another method"
    task = c.send("DeleteVe", on_ve(pb.DeleteVeRequest, ve=RUNNING_VE), task_id(300)).task
    f.equal((task.operation, task.ve_id), (O.CREATE_VE, uuid), "the stored task")
    f.equal([call for call in c.sim("journal") if not call.startswith("HvxHandle_Free(")], [],
            "SDK calls of the repeats")

    # A fresh id runs: its events are the first since the repeats, so they led to none.
    f.where = "fresh id"
    out = c.perform("RestartVe", on_ve(pb.RestartVeRequest, ve=RUNNING_VE), task_id(399),
                    O.RESTART_VE, RUNNING_VE)
    if out["final"] is not None:
        f.equal(out["final"].state, pb.Task.COMPLETED, "final state")
        f.equal(out["others"], [], "other events")
    f.check(c.get_ve(RUNNING_VE) is not None, "GetVe does not know web-01")


def lost_connection(c):
    """The SDK connection lost while a task runs: announced, logged in again with a fresh
    snapshot, and every task ends."""
    pb, f = c.pb, c.f
    f.where = "lost connection"
    # The start job of db-01 takes its time on the host after its first step.
    c.sim("job start delay 1500 once")
    started = c.send("StartVe", pb.StartVeRequest(ve=pb.GetVe(uuid=STOPPED_VE)), task_id(400))
    f.equal(started.task.state, pb.Task.PENDING, "state of the start's answer")
    # The job has begun on the host: the VE is starting.
    if not f.check(c.until(lambda e: e.event_type == "ve_state_changed"
                           and e.ve_state_update.uuid == STOPPED_VE
                           and e.ve_state_update.state == pb.VeState.STARTING),
                   "db-01 did not start starting"):
        return

    c.sim("disconnect")
    ends = {}
    seen = []

    def note(e):
        seen.append(e.event_type)
        if e.event_type == "task_state_changed" and e.task_state_update.state != pb.Task.RUNNING:
            ends[e.task_state_update.uuid] = e.task_state_update.state

    if not f.check(c.until(lambda e: e.event_type == "server_disconnected", note),
                   "no server_disconnected"):
        return
    seen.clear()

    # While the agent is cut off: a request that needs the host, and a VM that appears there.
    stopping = c.send("StopVe", pb.StopVeRequest(ve=pb.GetVe(uuid=RUNNING_VE)), task_id(401))
    f.equal(stopping.task.state, pb.Task.PENDING, "state of the stop's answer")
    fresh = "9e8d7c6b-5555-4000-8000-00000000000e"
    c.sim("add-vm {" + fresh + "} appeared memory 256")

    # Both tasks end, and the new log-in's snapshot brings the new VM into the store.
    appeared = []

    def done(e):
        if e.event_type == "ves_list_changed" or (e.event_type == "ve_changed"
                                                  and e.ve_update.uuid == fresh):
            appeared.append(e.event_type)
        return appeared and task_id(400) in ends and task_id(401) in ends

    if not f.check(c.until(done, note), f"a task was left running or the store missed the "
                   f"host's news (ended: {ends}, events: {seen})"):
        return
    f.check("full_state_update" not in seen and "server_disconnected" not in seen,
            f"events after the loss: {seen}")

    # Each task ended one way or the other, as GetTask shows, and the store agrees with it.
    for tid, ve, reached in ((task_id(400), STOPPED_VE, pb.VeState.RUNNING),
                             (task_id(401), RUNNING_VE, pb.VeState.STOPPED)):
        f.where = f"lost connection, task {tid}"
        task = c.get_task(tid)
        if not f.check(task is not None, "GetTask does not know it"):
            continue
        f.check(task.state in (pb.Task.COMPLETED, pb.Task.FAILED), f"state {task.state}")
        f.equal(task.state, ends[tid], "state against the events")
        if task.state == pb.Task.FAILED:
            f.check(" failed: " in task.message, f"message {task.message!r}")
        else:
            stored = c.get_ve(ve)
            f.check(stored is not None and stored.state == reached, f"VE {stored}")
    f.where = "lost connection"
    appeared_ve = c.get_ve(fresh)
    f.check(appeared_ve is not None and appeared_ve.name == "appeared", f"new VM {appeared_ve}")

    # A new subscriber's picture is the recovered store.
    second = Feed(c.stub, pb, "python-after-loss")
    picture = second.next()
    second.close()
    if f.check(picture is not None and picture.event_type == "full_state_update",
               "a new subscription did not start with the whole picture"):
        f.equal(len(picture.state.ves), len(c.picture.ves) + 1, "VEs in the new picture")


def networks(c):
    """Two networks made, an interface of db-01 put on one, both deleted."""
    pb, f = c.pb, c.f
    made = [("py-bridged", pb.Vn.BRIDGED, 23), ("py-host-only", pb.Vn.HOST_ONLY, 0)]
    n = 100

    def network_event(out, kind, name):
        # The store learns of the change from the host: the event may follow the task's end.
        # (Late notices about VEs, such as the host's own of the deletion above, are not
        # about networks.)
        others = [e for e in out["others"] if e.startswith("vn_")]
        while not others:
            event = c.feed.next()
            if not f.check(event is not None, f"no {kind}"):
                break
            if not event.event_type.startswith("vn_"):
                continue
            others.append(event.event_type)
            got = event.vn_update.name if kind == "vn_changed" else event.vn_delete.name
            f.equal(got, name, f"{kind} name")
        f.equal(others, [kind], "network events")

    for name, kind, vlan in made:
        f.where = f"create {name}"
        request = pb.CreateVnRequest(vn=pb.CreateVn(name=name, kind=kind, vlan_tag=vlan,
                                                    description=f"python {name}"))
        out = c.perform("CreateVn", request, task_id(n), pb.Operation.CREATE_VN, name)
        n += 1
        if out["final"] is None:
            return
        f.equal(out["progress"], ["Starting VN creation"], "progress")
        f.equal(out["final"].state, pb.Task.COMPLETED, "final state")
        f.equal(out["final"].message, "Operation create VN completed", "final message")
        network_event(out, "vn_changed", name)
        vn = c.get_vn(name)
        if f.check(vn is not None, "GetVn does not know the network"):
            f.equal((vn.kind, vn.vlan_tag, vn.description), (kind, vlan, f"python {name}"),
                    "GetVn")
    f.where = "networks"
    f.equal(c.vn_names(), ["Bridged", "Host-Only", "py-bridged", "py-host-only"], "ListVns")

    f.where = "join"
    request = pb.AddVeIfaceRequest(ve=pb.GetVe(uuid=STOPPED_VE),
                                   iface=pb.CreateVeIface(mode=pb.VeIface.BRIDGED,
                                                          network_id="py-host-only",
                                                          mac="001C42002A3B"))
    out = c.perform("AddVeIface", request, task_id(n), pb.Operation.ADD_VE_IFACE, STOPPED_VE)
    n += 1
    if out["final"] is None:
        return
    f.equal(out["final"].message, "Operation add interface completed", "final message")
    if f.check(out["changed"] is not None, "no ve_changed"):
        f.equal([(i.index, i.network) for i in out["changed"].ifaces][1:], [(1, "py-host-only")],
                "ifaces in the event")
    ve = c.get_ve(STOPPED_VE)
    if f.check(ve is not None, "GetVe"):
        f.equal([(i.network, i.mac) for i in ve.ifaces][1:], [("py-host-only", "001C42002A3B")],
                "ifaces in the store")

    for name, _, _ in made:
        f.where = f"delete {name}"
        request = pb.DeleteVnRequest(vn=pb.DeleteVn(name=name))
        out = c.perform("DeleteVn", request, task_id(n), pb.Operation.DELETE_VN, name)
        n += 1
        if out["final"] is None:
            return
        f.equal(out["progress"], [], "progress")
        f.equal(out["final"].state, pb.Task.COMPLETED, "final state")
        f.equal(out["final"].message, "Operation delete VN completed", "final message")
        network_event(out, "vn_deleted", name)
        f.check(c.get_vn(name) is None, "GetVn still knows the network")
    f.where = "networks"
    f.equal(c.vn_names(), ["Bridged", "Host-Only"], "ListVns at the end")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--stubs", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.stubs)
    import protocol_pb2
    import protocol_pb2_grpc

    failures = Failures()
    client = Client(args.target, protocol_pb2, protocol_pb2_grpc, failures, Sim(args.control))
    try:
        vm_lifecycle(client)
        container_migration(client)
        networks(client)
        task_ids_again(client)
        lost_connection(client)
    finally:
        client.close()
    print(f"{failures.count} failed checks", flush=True)
    return 0 if failures.count == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
