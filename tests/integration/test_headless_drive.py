"""The cloud drive, share and transfer commands through headless-host against fake-cloud."""
import unittest

from hosttools import CloudCase


class HeadlessDriveTest(CloudCase):
    def test_signed_out_commands_answer_not_signed_in(self):
        for cmd, args in [("cloud_list", {}), ("usage", {}), ("trash_list", {}),
                          ("thumb_url", {"fileId": "f"}),
                          ("share_create", {"fileId": "f", "expiresHours": None}),
                          ("list_transfers", {"direction": "sent"}),
                          ("download_cloud_file", {"fileId": "f"}),
                          ("send_file", {"path": "/nonexistent", "folderId": None,
                                         "sendToDevices": False})]:
            self.assertEqual(self.err(cmd, args), "未登录", cmd)

    def test_browse_folders_usage_trash_and_history(self):
        self.sign_in()
        empty = self.ok("cloud_list", {"folderId": None, "q": None})
        self.assertEqual((empty["folders"], empty["files"]), ([], []))

        docs = self.ok("folder_create", {"parentId": None, "name": "Docs"})
        inner = self.ok("folder_create", {"parentId": docs["id"], "name": "2026 报告"})
        self.assertEqual(self.err("folder_create", {"parentId": None, "name": " "}),
                         "文件夹名称不能为空")

        top = self.ok("cloud_list", {})
        self.assertEqual([f["name"] for f in top["folders"]], ["Docs"])
        inside = self.ok("cloud_list", {"folderId": docs["id"]})
        self.assertEqual([f["name"] for f in inside["folders"]], ["2026 报告"])
        self.assertEqual(inside["breadcrumbs"], [{"id": docs["id"], "name": "Docs"}])
        found = self.ok("cloud_list", {"folderId": None, "q": "  报告 "})
        self.assertEqual([f["id"] for f in found["folders"]], [inner["id"]])

        self.assertIsNone(self.ok("folder_delete", {"folderId": docs["id"]}))
        self.assertEqual(self.ok("cloud_list", {})["folders"], [])
        self.assertEqual(self.err("folder_delete", {"folderId": docs["id"]}), "文件夹不存在")

        usage = self.ok("usage")
        self.assertEqual(usage["used"], 0)
        self.assertGreater(usage["quota"], 0)
        self.assertEqual(self.ok("trash_list"), [])
        self.assertEqual(self.ok("list_transfers", {"direction": "received"}), [])

        session = self.ok("get_session")
        self.assertTrue(session["logged_in"])
        url = self.ok("thumb_url", {"fileId": "a/b"})
        self.assertTrue(url.startswith(self.cloud.base_url + "/api/v1/files/a%2Fb/thumb?token="),
                        url)

        # Unknown ids come back as the server's own error texts.
        self.assertEqual(self.err("share_create", {"fileId": "nope"}), "文件不存在")
        self.assertEqual(self.err("share_revoke", {"shareId": "nope"}), "分享不存在")
        self.assertEqual(self.err("download_cloud_file", {"fileId": "nope"}), "文件不存在")
        self.assertEqual(self.err("redownload", {"transferId": "../nope"}), "传输不存在")
        self.assertEqual(self.err("file_update", {"fileId": "nope", "name": "x",
                                                  "folderId": None}), "文件不存在")
        self.assertEqual(self.err("send_cloud_file", {"fileId": "nope"}), "文件不存在")

    def test_send_file_answers_a_job_id(self):
        self.sign_in()
        job = self.ok("send_file", {"path": "/nonexistent/file.bin", "folderId": None,
                                    "sendToDevices": False})
        self.assertRegex(job, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                              r"[0-9a-f]{12}$")

    def test_argument_errors(self):
        self.assertEqual(
            self.err("share_create", {"fileId": "f", "expiresHours": 1.5}),
            "invalid args `expiresHours` for command `share_create`: "
            "invalid type: floating point `1.5`, expected i64")
        self.assertEqual(
            self.err("redownload", {}),
            "invalid args `transferId` for command `redownload`: "
            "command redownload missing required key transferId")


if __name__ == "__main__":
    unittest.main()
