#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Seeds come from the Noise test vector and from the shapes the tests use; the
signed ones (certificate, update signature) are made with a fixed Ed25519 key
(RFC 8032's first test key) through the openssl command. Run it again after a
format changes; files that libFuzzer found (crash-*, regression-*) are kept.
"""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
VECTOR = os.path.join(HERE, "..", "..", "shared", "test-vectors",
                      "noise-xx-25519-chachapoly-blake2s.json")
SECRET = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUBLIC = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


def sign(message):
    der = bytes.fromhex("302e020100300506032b657004220420") + SECRET
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        data = os.path.join(tmp, "data")
        with open(key, "wb") as f:
            f.write(der)
        with open(data, "wb") as f:
            f.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER",
                               "-inkey", key, "-in", data], check=True,
                              capture_output=True).stdout


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame(body):
    return struct.pack(">I", len(body)) + body


def noise_messages(*parts):
    return b"".join(struct.pack(">H", len(p)) + p for p in parts)


def main():
    vector = json.load(open(VECTOR))[0]
    msgs = [bytes.fromhex(m["ciphertext"]) for m in vector["messages"]]
    write("noise_responder_fuzz", "vector", noise_messages(msgs[0], msgs[2], msgs[3], msgs[5]))
    write("noise_initiator_fuzz", "vector", noise_messages(msgs[1], msgs[4]))

    device = "0191d1e2-aaaa-4bbb-8ccc-0123456789ab"
    user = "0191d1e2-bbbb-4ccc-8ddd-0123456789ab"
    body = ('{"device_id":"%s","user_id":"%s","name":"desk","pub_key":"%s","issued_at":1700000000}'
            % (device, user, "11" * 32))
    sig = sign(body.encode()).hex()
    cert = body[:-1] + ',"sig":"%s"}' % sig
    write("device_cert_fuzz", "signed", cert)
    write("device_cert_fuzz", "reordered", json.dumps(json.loads(cert), indent=1, sort_keys=True))

    messages = {
        "offer": '{"type":"offer","file_name":"report.pdf","size":1000,"sha256":"%s","from_device":"%s"}'
                 % ("ab" * 32, device),
        "offer-array": '["offer","报告.pdf",18446744073709551615,"","%s"]' % device,
        "accept": '{"type":"accept"}',
        "reject": '{"type":"reject","reason":"busy"}',
        "done": '{"type":"done"}',
        "error": '{"reason":"disk full","type":"error"}',
        "cert": json.dumps({"type": "cert", "cert_json": cert}),
    }
    for name, text in messages.items():
        write("lan_msg_fuzz", name, text)
    write("lan_frame_fuzz", "handshake", b"\x00\x07" + frame(msgs[0]) + frame(msgs[1]))
    write("lan_frame_fuzz", "transport",
          b"\x01\x3f" + frame(messages["offer"].encode()) + frame(b"") + struct.pack(">I", 62465))

    session = json.dumps({
        "access_token": "a", "refresh_token": "r",
        "user": {"id": user, "email": "me@example.com", "created_at": "2026-01-01T00:00:00Z",
                 "verified": True},
        "ca_pub": PUBLIC.hex(), "device_cert": json.loads(cert)})
    user_info = json.dumps({"id": user, "email": "me@example.com",
                            "created_at": "2026-01-01T00:00:00Z", "verified": False})
    token_pair = json.dumps({"access_token": "a", "refresh_token": "r",
                             "user": json.loads(user_info), "ca_pub": PUBLIC.hex(),
                             "device_cert": json.loads(cert)})
    write("server_record_fuzz", "session", b"\x00" + session.encode())
    write("server_record_fuzz", "token-pair", b"\x01" + token_pair.encode())
    write("server_record_fuzz", "user-info", b"\x02" + user_info.encode())
    write("server_record_fuzz", "device-cert", b"\x03" + cert.encode())
    write("server_record_fuzz", "range", b"\x04" + b"[0, 8388608]")
    write("server_record_fuzz", "devices", b"\x06" + json.dumps([{
        "id": device, "name": "desk", "platform": "linux", "online": True, "is_current": False,
        "last_seen_at": None, "created_at": "2026-01-01T00:00:00Z"}]).encode())
    write("server_record_fuzz", "upload-status", b"\x07" + json.dumps({
        "file_id": device, "uploaded_bytes": 8388608, "quick": False,
        "missing": [[8388608, 16777216]]}).encode())
    write("server_record_fuzz", "config", b"\x05" + ('{\n  "server_url": "http://127.0.0.1:8080",\n'
          '  "device_id": "%s",\n  "device_name": "desk"\n}' % device).encode())

    write("strict_json_fuzz", "session", session)
    write("strict_json_fuzz", "nested", "[" * 130 + "]" * 130)
    write("strict_json_fuzz", "escapes", '{"a":"\\u00e9\\ud83d\\ude00\\"[","n":-1.5e300,"i":-9223372036854775808}')
    write("escaped_json_fuzz", "call", '{"cmd":"send_file","args":{"path":"/tmp/caf\\udce9\\u0000.txt",'
          '"folderId":null,"sendToDevices":true}}')
    write("escaped_json_fuzz", "pairs", '["\\ud83d\\ude00\\udbff\\udc80","\\\\udce9",{"\\udcff":[1.5]}]')

    ws = {
        "pong": '{"type":"pong"}',
        "online": '{"type":"device_online","device_id":"%s","name":"desk","platform":"linux"}' % device,
        "offline": '{"type":"device_offline","device_id":"%s"}' % device,
        "new-transfer": json.dumps({"type": "new_transfer", "transfer": {
            "id": device, "file_name": "a.txt", "size_bytes": 5, "sha256": "ab" * 32,
            "from_device_id": device, "to_device_id": None, "state": "pending"}}),
        "updated": '{"type":"transfer_updated","transfer_id":"%s","state":"downloaded"}' % device,
    }
    for name, text in ws.items():
        write("ws_message_fuzz", name, text)

    write("update_release_fuzz", "platforms", json.dumps({
        "version": "0.5.0", "notes": "fixes", "pub_date": "2026-01-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": "https://example.invalid/t", "signature": "c2ln"}}}))
    write("update_release_fuzz", "flat", '{"version":"v1.0.0-rc.1+b","url":"https://x/y","signature":"s"}')
    write("update_release_fuzz", "versions", "1.2.3-alpha.1\n1.2.3-alpha.beta")

    key_id = bytes(range(1, 9))
    package = b"tessaro package"
    raw = sign(package)
    comment = "timestamp:1700000000\tfile:tessaro"
    glob = sign(raw + comment.encode())
    signature = ("untrusted comment: signature from minisign secret key\n" +
                 base64.b64encode(b"Ed" + key_id + raw).decode() + "\ntrusted comment: " +
                 comment + "\n" + base64.b64encode(glob).decode() + "\n")
    write("update_signature_fuzz", "signed-package", signature)
    write("update_signature_fuzz", "public-key", "untrusted comment: minisign public key\n" +
          base64.b64encode(b"Ed" + key_id + PUBLIC).decode() + "\n")
    print("public key:", base64.b64encode(b"Ed" + key_id + PUBLIC).decode(), file=sys.stderr)

    write("http_head_fuzz", "length",
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    write("http_head_fuzz", "chunked",
          "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
          "Content-Range: bytes 100-199/1000\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")
    write("http_head_fuzz", "redirect",
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: https://other.example/x?y\r\n"
          "Connection: close\r\n\r\n")

    # A multicast-DNS answer: one PTR, SRV, TXT and A record of the LAN service.
    def name(*labels):
        return b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\x00"
    service = name(device, "_tessaro", "_tcp", "local")
    rr = lambda n, t, data: n + struct.pack(">HHIH", t, 0x8001, 120, len(data)) + data
    answers = [
        rr(name("_tessaro", "_tcp", "local"), 12, service),
        rr(service, 33, struct.pack(">HHH", 0, 0, 47001) + name("host", "local")),
        rr(service, 16, b"\x09version=1"),
        rr(name("host", "local"), 1, bytes([10, 0, 0, 2])),
    ]
    write("mdns_packet_fuzz", "answer",
          struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, 0) + b"".join(answers))
    write("mdns_packet_fuzz", "query",
          struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + name("_tessaro", "_tcp", "local") +
          struct.pack(">HH", 12, 0x8001))


if __name__ == "__main__":
    main()
