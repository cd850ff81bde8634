#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target in the decoder's format (fuzz_input.hpp).

A text is a length byte and its bytes; an optional text is a flag byte (1: present, then the text);
a flag is one byte. Run from the repository root: python3 fuzz/make_seeds.py
"""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def text(value: bytes) -> bytes:
    assert len(value) < 256
    return bytes([len(value)]) + value


def optional(value) -> bytes:
    return b"\x00" if value is None else b"\x01" + text(value)


def flag(value: bool) -> bytes:
    return b"\x01" if value else b"\x00"


TYPICAL = dict(deployment=b"dep_1", project=b"proj_1", workspace=b"ws_1", request=b"req_1", trace=b"trace_1",
               actor_type=b"human", actor=b"user_1", session=b"session_1", tenant=b"tenant_1", token=b"-abc",
               channel=b"cli", client=b"varnel-cli", idem=b"idem_ctx", validate_only=False, dry_run=False)


def context(**changes) -> bytes:
    c = dict(TYPICAL, **changes)
    return (optional(c["deployment"]) + optional(c["project"]) + optional(c["workspace"]) + text(c["request"]) +
            text(c["trace"]) + text(c["actor_type"]) + text(c["actor"]) + optional(c["session"]) +
            optional(c["tenant"]) + optional(c["token"]) + text(c["channel"]) + text(c["client"]) +
            optional(c["idem"]) + flag(c["validate_only"]) + flag(c["dry_run"]))


def command(name=b"create_page", command_id=b"cmd_1", idem=None, target=None, refs=(), flags=False) -> bytes:
    out = text(name) + text(command_id) + optional(idem) + text(b"human") + text(b"user_2") + optional(None)
    out += text(b"next-route") + text(b"web")
    if target is None:
        out += flag(False)
    else:
        out += flag(True) + optional(target) + optional(b"page_1") + optional(None)
    out += text("第一页".encode()) + optional(None) + optional(b"1") + optional("原因".encode())
    out += bytes([len(refs)]) + b"".join(text(r) for r in refs)
    return out + flag(flags) + flag(flags)


def query(name=b"get_page") -> bytes:
    return text(name) + text(b"page_1") + optional(b"ws_demo")


def access(tenant=b"tenant-1", workspace=b"ws-1", actor=b"user-1") -> bytes:
    return optional(tenant) + text(workspace) + text(actor) + text(b"human") + text(b"react-next")


WHITE = ["\t", "\n", "\x0b", "\x0c", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a", "\u2028",
         "\u2029", "\u202f", "\u205f", "\u3000"]
ILL_FORMED = [b"\xff", b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe3\x80",
              b"\x80", b"\xf0\x9f\x98"]


def seeds():
    white = "".join(WHITE).encode()
    tricky = b'q"uo\\te\x00\x01\x1f\x7f' + "中文".encode()
    # Long texts make renderings of several kilobytes, past the renderer's small-output path.
    long_escaped = (b'ab"c\\d\x01\n' + "中文".encode()) * 13 + b"tail"
    long_ill_formed = long_escaped[:200] + b"\xff" + long_escaped[:40]
    long_fields = lambda value: {key: value for key in ("deployment", "project", "workspace", "request", "trace",
                                                         "actor_type", "actor", "session", "tenant", "channel",
                                                         "client", "idem")}
    yield "fuzz_write_pipeline", {
        "typical": context() + command(),
        "target_workspace": context() + command(target=b"ws_2", idem=b"idem_cmd"),
        "empty_target_and_key": context(idem=None) + command(target=b"", idem=b""),
        "absent_optionals": context(deployment=None, project=None, session=None, tenant=None, token=None,
                                    idem=None) + command(name=b"documents.save", refs=(b"checklist:c3",), flags=True),
        "unknown_name": context() + command(name=b" create_page"),
        "escapes": context(trace=tricky, request=b"req \"1\"") + command(name="新建".encode(), command_id=tricky),
        "blank_name": context() + command(name=white),
        "blank_request": context(request=" \t\u3000".encode()) + command(),
        "no_workspace": context(workspace=None) + command(target=b"ws_2"),
        "zero_width_not_blank": context(actor="\u200b".encode()) + command(command_id="\ufeff".encode()),
        "ill_formed_name": context() + command(name=b"create\xc0\x80"),
        "ill_formed_target": context() + command(target=b"ws\xed\xa0\x80"),
        "ill_formed_client": context(client=b"cli\xff") + command(),
        "ill_formed_token_ignored": context(token=b"\xff\xfe") + command(),
        "long_escaped": context(**long_fields(long_escaped)) + command(name=long_escaped, command_id=long_escaped),
    }
    yield "fuzz_query_request", {
        "typical": context() + query(),
        "meta": context(workspace=None) + query(b"documents.meta.get"),
        "absent_optionals": context(deployment=None, project=None, workspace=None, tenant=None) + query(),
        "empty_actor": context(actor=b"", channel=b"", client=b"") + query(b"search_blocks"),
        "escapes": context(actor=tricky) + query(b"Get_page"),
        "blank_name": context() + query(white),
        "blank_trace": context(trace="\u2028".encode()) + query(),
        "ill_formed_name": context() + query(b"get\xe0\x80\x80"),
        "ill_formed_tenant": context(tenant=b"t\x80") + query(),
        "ill_formed_session_ignored": context(session=b"\xff") + query(),
        "long_escaped": context(**long_fields(long_escaped)) + query(long_escaped),
    }
    yield "fuzz_decide_access", {
        "allow": access(),
        "missing_tenant": access(tenant=None),
        "empty_tenant": access(tenant=b""),
        "blank_workspace": access(workspace=white),
        "blank_actor": access(actor="\u3000".encode()),
        "zero_width_actor": access(actor="\u200b".encode()),
        "ill_formed_actor": access(actor=b"\xe3\x80"),
    }
    text_seeds = {"plain": text(b"req_1") + context(), "white": text(white) + context(),
                  "tricky": text(tricky) + context(trace=tricky, token=b"")}
    for index, bad in enumerate(ILL_FORMED):
        text_seeds[f"ill_formed_{index}"] = text(b"a" + bad + b"z") + context(request=bad, tenant=bad)
    text_seeds["zero_width"] = text("\u200b\ufeff".encode()) + context()
    text_seeds["long_clean"] = text(b"abcdefgh" * 20) + context()
    text_seeds["long_escaped"] = text(long_escaped) + context(**long_fields(long_escaped))
    text_seeds["long_ill_formed"] = text(long_ill_formed) + context(**long_fields(long_ill_formed))
    yield "fuzz_text", text_seeds
    # Reply bodies as they come back: compact ones (read from their text), and ones the full parse reads.
    yield "fuzz_answer", {
        "typical": b'{"status":"success","value":{"seq":2,"path":"pages:create","key":"idem_1"},"logLines":[]}',
        "no_value": b'{"status":"success"}',
        "nested": '{"status":"success","value":[1,-2,{"b":"é中","a":null},[],{}]}'.encode(),
        "escapes_and_numbers": b'{"status":"success","value":{"t":"a\\"b\\u0041","n":[1.5,-0,1e3]}}',
        "repeated_names": b'{"status":"success","value":{"a":1,"a":2},"value":{"b":[true,false]}}',
        "secret": b'{"status":"success","value":{"tok":"x tok y","a":1}}',
        "error": b'{"status":"error","errorMessage":"no","errorData":{"kind":"NotFound","message":"gone"}}',
        "spaced": b' { "status" : "success" , "value" : [ 1 , 2 ] } ',
    }


def main():
    for target, files in seeds():
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
