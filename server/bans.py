"""The ban list, kept in a JSON file beside the settings file so that bans survive a restart."""
import json
import os
import tempfile

BANS_FILE_NAME = "kestrava-bans.json"


class BanList:
    def __init__(self, path):
        self.path = path
        self._reasons = {}  # ip -> reason, in the order the bans were made
        self._load()

    def _load(self):
        try:
            with open(self.path, encoding="utf-8") as handle:
                records = json.load(handle)
        except FileNotFoundError:
            return
        except (OSError, ValueError) as error:
            raise OSError(f"cannot read the ban list {self.path}: {error}") from None
        for record in records if isinstance(records, list) else []:
            if isinstance(record, dict) and isinstance(record.get("ip"), str) and record["ip"]:
                reason = record.get("reason")
                self._reasons[record["ip"]] = reason if isinstance(reason, str) else ""

    def _save(self):
        # Written beside the target and renamed over it, so a crash never leaves half a file.
        folder = os.path.dirname(os.path.abspath(self.path))
        descriptor, temporary = tempfile.mkstemp(prefix=".bans-", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
                json.dump(self.records(), handle, indent=2, ensure_ascii=False)
                handle.write("\n")
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    def is_banned(self, ip):
        return ip in self._reasons

    def ban(self, ip, reason):
        updated = dict(self._reasons)
        updated[ip] = reason
        self._replace(updated)

    def unban(self, ip):
        """Lifts the ban on ip; False when it was not banned."""
        if ip not in self._reasons:
            return False
        updated = dict(self._reasons)
        del updated[ip]
        self._replace(updated)
        return True

    def _replace(self, updated):
        # The list in memory changes only once the file holds the change too.
        previous, self._reasons = self._reasons, updated
        try:
            self._save()
        except OSError:
            self._reasons = previous
            raise

    def records(self):
        return [{"ip": ip, "reason": reason} for ip, reason in self._reasons.items()]
