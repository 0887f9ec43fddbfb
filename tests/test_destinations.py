"""Alerts to destinations other than Telegram, through Apprise's real code
against a loopback receiver: each destination with its own subnets and
baseline, its messages waiting in the database until the service takes
them, a destination that keeps failing told to the Telegram chats, Telegram
failing told to the fallback destinations, and the URL's secrets in no line."""

import json

import pytest

import kilnguard
from fake_taostats import Reply as ListingReply, subnet_listing, wait_until
from fake_telegram import api_error
from fake_webhook import Reply
from kilnguard_watch import seam
from kilnguard_watch.config import ChatConfig, DestinationConfig, load_destination
from kilnguard_watch.delivery.chats import Chat

TOKEN = "123456:telegram-bot-token"
SECRET = "hooktoken9f3a"


@pytest.fixture
def monitor(tmp_path, fake_taostats, telegram, webhook, sleeps, monkeypatch):
    """A host with chat 1 and the webhook as a destination (json://, a
    secret in its path and password) watching subnet 1; run(rates...) runs
    passes and lets the destination take its messages."""
    monkeypatch.setenv("TAOSTATS_API_KEY", "taostats-api-key-123")
    state = str(tmp_path / "burn_state.json")
    lines = []
    hosts = []

    class Monitor:
        log = lines

        def install(self, fallback=False, alert_after=2):
            url = f"json://user:{SECRET}@127.0.0.1:{webhook.port}/hooks/{SECRET}"
            target, key = load_destination(url=url)
            destination = DestinationConfig(ChatConfig(Chat(key), 0.01, subnets=frozenset({1})),
                                            target, fallback=fallback)
            hosts.append(seam.install(kilnguard, seam.Settings(
                state, TOKEN, subscriptions=[ChatConfig(Chat("1"), 0.01)],
                destinations=[destination], alert_after=alert_after), log=lines.append))
            return hosts[-1]

        def run(self, *listings, settle=True):
            for rates in listings:
                fake_taostats.reply(ListingReply(body=json.dumps(subnet_listing(len(rates), rates))))
                kilnguard.run_kilnguard_once(state_path=state, threshold=0.01, burn_token=TOKEN,
                                             burn_chat_id="")
                if settle:
                    hosts[-1].destinations.settle(30)

    yield Monitor()
    for host in hosts:
        host.uninstall()


def change_lines(texts):
    return [line for text in texts for line in (text or "").splitlines() if line.startswith("SN")]


def test_a_destination_hears_its_own_subnets_and_keeps_what_it_missed(monitor, webhook, telegram):
    host = monitor.install()
    monitor.run({0: "0", 1: "0.1", 2: "0.1"}, {0: "0", 1: "0.2", 2: "0.3"})
    assert change_lines(webhook.taken()) == ["SN1: 0.1000 → 0.2000"]
    assert change_lines(telegram.delivered("1")) == ["SN1: 0.1000 → 0.2000", "SN2: 0.1000 → 0.3000"]
    webhook.reply(*[Reply(status=503, body=b"down")] * 50)
    monitor.run({0: "0", 1: "0.5", 2: "0.3"}, {0: "0", 1: "0.7", 2: "0.3"})
    assert len(host.outbox) == 2  # both alerts wait, in order, for the destination
    webhook.forget_replies()
    monitor.run({0: "0", 1: "0.7", 2: "0.3"})
    assert change_lines(webhook.taken()) == [
        "SN1: 0.1000 → 0.2000", "SN1: 0.2000 → 0.5000", "SN1: 0.5000 → 0.7000"]
    assert len(host.outbox) == 0


def test_a_silent_destination_holds_up_neither_the_pass_nor_telegram(monitor, webhook, telegram):
    host = monitor.install()
    monitor.run({0: "0", 1: "0.1"})
    webhook.reply(*[Reply(delay=20)] * 20)  # answers only long after, however often asked
    monitor.run({0: "0", 1: "0.5"}, settle=False)
    wait_until(lambda: len(webhook.requests) >= 1, timeout=30)
    # The pass is over and Telegram has its alert while the destination's send hangs.
    assert change_lines(telegram.delivered("1")) == ["SN1: 0.1000 → 0.5000"]
    assert [chat for chat, in host.database.execute("SELECT chat FROM outbox")] == \
        [key for key in host.destinations.keys]


def test_a_failing_destination_is_told_to_the_telegram_chats_once_and_when_it_works(
        monitor, webhook, telegram):
    monitor.install(alert_after=2)
    monitor.run({0: "0", 1: "0.1"})
    webhook.reply(*[Reply(status=500, body=b"oops")] * 50)
    monitor.run({0: "0", 1: "0.4"}, {0: "0", 1: "0.4"}, {0: "0", 1: "0.4"})
    notes = [t for t in telegram.delivered("1") if "json://" in t]
    assert len(notes) == 1 and "has failed for 2 passes in a row" in notes[0], notes
    webhook.forget_replies()
    monitor.run({0: "0", 1: "0.4"}, {0: "0", 1: "0.4"})
    back = [t for t in telegram.delivered("1") if "takes messages again" in t]
    assert len(back) == 1
    logged = "\n".join(monitor.log)
    assert SECRET not in logged and "has failed for 2 passes" in logged
    assert all(SECRET not in (text or "") for text in telegram.delivered())


def test_telegram_failing_is_told_to_the_fallback_destination(monitor, webhook, telegram):
    monitor.install(fallback=True, alert_after=2)
    monitor.run({0: "0", 1: "0.1"})
    telegram.answer_chat("1", api_error(502, "Bad Gateway"))
    monitor.run({0: "0", 1: "0.5"}, {0: "0", 1: "0.9"})
    told = [m for m in webhook.taken() if "Telegram" in m]
    assert told and told[0].startswith("kilnguard-watch: Telegram has not taken messages for 2 "
                                       "passes in a row")
    telegram.answer_chat("1", None)
    monitor.run({0: "0", 1: "0.1"})
    assert webhook.taken()[-1] == "kilnguard-watch: Telegram takes messages again."


def test_once_waits_for_the_destination_and_fails_while_its_message_waits(watcher, webhook):
    url = f"json://user:{SECRET}@127.0.0.1:{webhook.port}/hooks/{SECRET}"
    watcher.listing({0: "0", 1: "0.1"})
    assert watcher.run("--once", "--notify", url).returncode == 0
    webhook.reply(*[Reply(status=500, body=b"oops")] * 50)
    watcher.listing({0: "0", 1: "0.6"})
    failed = watcher.run("--once", "--notify", url)
    assert failed.returncode == 1, failed.stderr
    assert [text for _, text in watcher.query("SELECT chat, text FROM outbox")] == \
        [watcher.telegram.delivered("12345")[-1]]  # the alert Telegram took waits for it
    webhook.forget_replies()
    watcher.listing({0: "0", 1: "0.6"})
    done = watcher.run("--once", "--notify", url)
    assert done.returncode == 0, done.stderr
    assert change_lines(webhook.taken()) == ["SN1: 0.1000 → 0.6000"]
    for run in (failed, done):
        assert SECRET not in run.stderr + run.stdout


@pytest.mark.parametrize("table, problem", [
    ('url = "nosuch://x"', "4: destination.url: Apprise has no service with the scheme nosuch://"),
    (f'url = "json://h/{SECRET}"\nurl_file = "u"', "3: destination.url: give url or url_file, not "
                                                    "both"),
    ('url_file = "missing.txt"', "4: destination.url_file: cannot read the Apprise URL file"),
    ('threshold = 0.1', "3: destination.url: give url or url_file (one of them)"),
], ids=["unknown-scheme", "both", "missing-file", "no-url"])
def test_a_destination_apprise_cannot_use_stops_the_start_with_its_line(watcher, table, problem):
    path = watcher.state.parent / "watch.toml"
    path.write_text(f"[[chat]]\nid = 1\n[[destination]]\n{table}\n")
    done = watcher.run("--check", "--config", str(path))
    assert done.returncode == 2
    [line] = [line for line in done.stderr.splitlines() if "destination" in line]
    assert f"watch.toml:{problem}" in line and SECRET not in done.stderr


def test_check_loads_and_tests_every_destination(watcher, webhook):
    folder = watcher.state.parent
    (folder / "hook.url").write_text(f"json://127.0.0.1:{webhook.port}/{SECRET}\n")
    (folder / "watch.toml").write_text('[[chat]]\nid = 12345\n[[destination]]\nurl_file = '
                                       '"hook.url"\nsubnets = [1]\n')
    watcher.listing({0: "0"})
    done = watcher.run("--check", "--send-test", "--config", str(folder / "watch.toml"))
    assert done.returncode == 0, done.stderr + done.stdout
    lines = [line for line in done.stdout.splitlines() if "json://" in line]
    assert lines == [f"destination json://127.0.0.1:{webhook.port}/…: ok: JSON URL loaded",
                     f"test message to json://127.0.0.1:{webhook.port}/…: ok: JSON took it"]
    assert webhook.taken()[0].startswith("kilnguard-watch test message")
    assert SECRET not in done.stdout + done.stderr


def test_the_metrics_show_each_destination_by_its_masked_name(monitor, webhook):
    from prometheus_client import generate_latest

    from kilnguard_watch.reporting.metrics import Metrics

    host = monitor.install()
    metrics = Metrics("test")
    metrics.destinations.states = host.destination_states
    monitor.run({0: "0", 1: "0.1"})
    webhook.reply(*[Reply(status=500, body=b"oops")] * 50)
    monitor.run({0: "0", 1: "0.5"})
    text = generate_latest(metrics.registry).decode()
    name = f"json://…@127.0.0.1:{webhook.port}/…"
    assert f'kilnguard_destination_failing{{destination="{name}"}} 1.0' in text
    assert f'kilnguard_destination_messages{{destination="{name}"}} 1.0' in text
    assert SECRET not in text


def test_ctrl_c_while_once_waits_for_a_silent_destination_ends_at_once(watcher, webhook):
    import signal

    url = f"json://127.0.0.1:{webhook.port}/hooks/{SECRET}"
    watcher.listing({0: "0", 1: "0"})
    assert watcher.run("--once", "--notify", url).returncode == 0
    webhook.reply(*[Reply(delay=60)] * 20)  # no answer for a minute, however often asked
    watcher.listing({0: "0", 1: "0.5"})
    child = watcher.start("--once", "--notify", url)
    try:
        wait_until(lambda: webhook.requests, timeout=60)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)  # well before the minute is over
    finally:
        child.kill()
    assert child.returncode == 130 and "Traceback" not in err, err
    # Kept for the destination (Telegram's alert may have been cut short too).
    assert any(chat.startswith("apprise-") for chat, in watcher.query("SELECT chat FROM outbox"))


def test_uninstalling_stops_the_destination_threads(monitor):
    import threading

    host = monitor.install()
    monitor.run({0: "0", 1: "0.1"})

    def running():
        return [t for t in threading.enumerate() if t.name.startswith("kilnguard-apprise-")]

    assert running()
    host.uninstall()
    wait_until(lambda: not running(), timeout=30)
