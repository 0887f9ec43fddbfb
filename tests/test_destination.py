"""Apprise destinations through Apprise's own code against a loopback
receiver, and their names, errors and pieces. Every secret here holds "Zz"."""

import logging
import re
import signal
import threading
import urllib.parse

import pytest

import kilnguard
from fake_taostats import refused_port
from fake_webhook import Reply
from kilnguard_watch.delivery import destination
from kilnguard_watch.delivery.destination import CHAT, MESSAGE, OTHER, THROTTLED, Destination, \
    DestinationError

ALERT = "Owner burn rate changed\n2026-12-06T18:09:53Z UTC\n\n" + "\n".join(
    f"SN{n}: 0.{n:04d} \u2192 1.0000" for n in range(400))


@pytest.mark.parametrize("scheme", ["json", "form", "ntfy"])
def test_delivers_title_and_body(webhook, scheme):
    sent = Destination.load(webhook.apprise_url(scheme)).send("SN1: 0.5000\nSN2: 1.0000", "burn")
    assert sent == destination.Attempt(True)
    assert webhook.arrived() == [("burn", "SN1: 0.5000\nSN2: 1.0000")]


@pytest.mark.parametrize("scheme, reply, reason", [
    ("json", Reply(400), MESSAGE), ("json", Reply(401), CHAT), ("json", Reply(404), CHAT),
    ("json", Reply(429), THROTTLED), ("json", Reply(500), OTHER), ("form", Reply(413), MESSAGE),
    ("form", Reply(403), CHAT), ("form", Reply(503), OTHER), ("ntfy", Reply(400), MESSAGE),
    # ntfy's own error document: a five-digit code, its HTTP status first.
    ("ntfy", Reply(429, body='{"code":42901,"http":429,"error":"limit reached"}'), THROTTLED),
], ids=lambda v: getattr(v, "status", v))
def test_classifies_what_the_service_answers(webhook, scheme, reply, reason):
    webhook.reply(reply)
    sent = Destination.load(webhook.apprise_url(scheme, "/ZzPath")).send("x")
    assert not sent.ok and sent.failure.reason == reason
    # Apprise's account of an ntfy failure names the topic: it is not shown.
    assert str(reply.status) in sent.error and "Zz" not in sent.error


def test_no_connection_is_tried_again_later():
    sent = Destination.load(f"json://127.0.0.1:{refused_port()}/hook").send("x")
    assert not sent.ok and sent.failure.reason == OTHER and sent.error


@pytest.mark.slow
@pytest.mark.parametrize("reply, error", [
    (Reply(delay=30), None),
    # A byte every 0.3 s never trips a per-read time-out: only the whole
    # send's deadline ends it.
    (Reply(trickle=0.3, body=b"{}"), "no answer within 1 s"),
], ids=["silent", "trickle"])
def test_deadline_ends_a_send(webhook, reply, error):
    webhook.reply(reply)
    sent = Destination.load(webhook.apprise_url("json"), deadline=1).send("x")
    assert not sent.ok and sent.failure.reason == OTHER
    assert error is None or sent.error == error


def test_ctrl_c_ends_a_waiting_send(webhook):
    webhook.reply(Reply(delay=30))
    main = threading.main_thread().ident
    threading.Thread(target=lambda: webhook.request_seen.wait(10) and signal.pthread_kill(
        main, signal.SIGINT), daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        Destination.load(webhook.apprise_url("json")).send("x")


@pytest.mark.parametrize("url, name", [
    ("discord://Zz4815162342/ZzWebhookToken", "discord://…"),
    ("json://ZzUser:Zz%40Pass@hooks.example.com:8443/ZzPath/x?key=ZzQuery#ZzFrag",
     "json://…@hooks.example.com:8443/…"),
    ("ntfy://ZzTopic", "ntfy://…"),
    ("ntfy://ZzUser:ZzPass@ntfy.example.org/ZzTopic", "ntfy://…@ntfy.example.org/…"),
    ("mailto://ZzUser:ZzPass@gmail.com", "mailto://…@gmail.com"),
    ("slack://TZZA/BZZB/CZZC", "slack://…"),
    ("tgram://123456789:ZzBotToken/-100123", "tgram://…"),
    ("json://127.0.0.1:8080/", "json://127.0.0.1:8080"),
], ids=lambda v: v.split(":")[0])
def test_name_shows_scheme_and_host_only(url, name):
    masked = Destination.load(url)._masked
    assert masked.name == name and "zz" not in name.casefold()
    # Nor is a text shown that holds a part the name leaves out.
    secrets = [form for part in re.split(r"[:/@?#&=]", url) if "zz" in part.casefold()
               for form in (part, urllib.parse.unquote(part))]
    assert [masked.shown(f"to {part}.") for part in secrets] == [None] * len(secrets)


@pytest.mark.parametrize("url, said", [
    ("  ", "the Apprise URL is empty"),
    ("ZzTokenAlone", "not an Apprise URL"),
    ("jsn://ZzHost/x", "no service with the scheme jsn:// (did you mean json://?)"),
    ("discord://4815162342Zz", "cannot use this discord:// URL (An invalid Discord Webhook Token"),
    ("json://a.example.com, json://b.example.com", "it holds 2 Apprise URLs"),
    ("kodi://ZzHost", "shows only the first 2 lines"),
])
def test_bad_urls_say_why_without_secrets(url, said, monkeypatch):
    seen = []
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", root.handlers + [logging.Handler()])
    monkeypatch.setattr(root.handlers[-1], "emit", seen.append)
    with pytest.raises(DestinationError) as refused:
        Destination.load(url)
    assert said in str(refused.value) and "Zz" not in str(refused.value)
    # Apprise logs the whole URL meanwhile: none of it reaches the host's logging.
    assert not [record for record in seen if record.name.startswith("apprise")]


@pytest.mark.parametrize("content, said", [
    (None, "cannot read the Apprise URL file {path}: No such file or directory"),
    (" \n", "the Apprise URL file {path} is empty"),
    ("discord://4815162342Zz\n", "{path}: Apprise cannot use this discord:// URL"),
    ("\n ntfy://ZzTopic \n", None),
], ids=["missing", "blank", "bad-url", "loads"])
def test_url_file(tmp_path, content, said):
    path = tmp_path / "destination.url"
    if content is not None:
        path.write_text(content)
    if said is None:
        assert Destination.load_file(str(path)).name == "ntfy://…"
        return
    with pytest.raises(DestinationError) as refused:
        Destination.load_file(str(path))
    assert str(refused.value).startswith(said.format(path=path)) and "Zz" not in str(refused.value)


@pytest.mark.parametrize("url, title, limit", [
    ("discord://4815162342/ZzWebhookToken", "", 2000),
    ("vonage://ZzKey:ZzSecret@15551234567/15557654321", "", 160),  # 48 pieces: two digits
    ("tgram://123456789:ZzBotToken/-100123", "kilnguard", 4096 - len("kilnguard\r\n")),
], ids=["discord", "vonage", "tgram-titled"])
def test_pieces_fit_the_limit_and_keep_every_line(url, title, limit):
    pieces = Destination.load(url).pieces(ALERT, title)
    count = len(pieces)
    assert count > 1 and all(len(piece) <= limit for piece in pieces)
    assert [piece.split("\n", 1)[0] for piece in pieces] == [f"({i}/{count})" for i in range(1, count + 1)]
    assert [line for piece in pieces for line in piece.split("\n")[4:]] == ALERT.split("\n")[3:]


def test_telegram_pieces_where_they_fit_and_the_modules_numbering_elsewhere():
    assert Destination.load("json://127.0.0.1/hook").pieces(ALERT) == kilnguard._message_pieces(ALERT)
    assert destination._numbered(kilnguard._chunk_text(ALERT)) == kilnguard._message_pieces(ALERT)
