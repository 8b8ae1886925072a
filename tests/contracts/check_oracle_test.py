#!/usr/bin/env python3
"""The oracle checker catches the slips it exists for.

  check_oracle_test.py ORACLE_DIR PUBLISHED IDL_DIR

Copies the interface files and the oracle into a temporary folder, applies one slip at a time and
expects the checker to fail naming it; the unchanged copy must pass.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_oracle.py")

# (name, file to change ('idl/...' or 'oracle/...'), pattern, replacement, text the report names)
SLIPS = [
    ("two fields swapped", "idl/KIVOServerChatLib.ifd",
     r"(  FirstName: AnsiString;\n)(  MiddleName: AnsiString;\n)", r"\2\1",
     "record TKIVOChatUser: fields"),
    ("a field of the wrong text kind", "idl/KIVOServerObjManLib.ifd",
     r"(record TKIVOObjectItem \{\n  ObjManID: )AnsiString", r"\1UnicodeString",
     "record TKIVOObjectItem: fields"),
    ("an operation declared again instead of inherited: wrong literal", "idl/CVSvrCoreAliases.ifd",
     r"service ClientUpdateSvc : KIVOClientUpdateSvc;",
     "service ClientUpdateSvc {\n  UpdateToProduct(AppID: AnsiString; AppManifestXML: AnsiString;"
     " out FileID: AnsiString): Boolean;\n  UpdateToServiceUpdater(AppID: AnsiString; "
     "AppManifestXML: AnsiString; out FileID: AnsiString): Boolean;\n}",
     'UpdateToProduct carrying "CVSvrCoreAliases"'),
    ("a declaration the oracle leaves out", "idl/KIVOServerFeedLib.ifd",
     r"array TKIVOFeedHeaderList", "record TKIVOFeedExtra {\n  A: Integer;\n}\n\narray "
     "TKIVOFeedHeaderList", "record TKIVOFeedExtra"),
    ("an out parameter taken for an in parameter", "idl/KIVOServerImportLib.ifd",
     r"out LongProcessID", "LongProcessID", "StartImportItems: parameters"),
    ("a registration out of order", "idl/KIVOServerLongProcessQueueLib.ifd",
     r"\Z", "\nregister sinks KIVOLongProcessStatusAllEvt, KIVOLongProcessStatusSpecificEvt;\n",
     "registers sinks"),
    ("enumeration values swapped", "idl/KIVOServerAdminLib.ifd",
     r"aaLockStation, aaDelayRetry", "aaDelayRetry, aaLockStation",
     "enum TKIVOUserAuthenticationAuthAction"),
    ("a published order the oracle contradicts", "oracle/KIVOServerChatLib.txt",
     r"(  ToUserID: Integer\n)(  Msg: AnsiString\n)", r"\1  Msgs: AnsiString\n",
     "TKIVOChatMsgSend"),
]


def run(root):
    with open(os.path.join(root, "oracle", "unit_order.txt"), encoding="utf-8") as f:
        order = ",".join(l.split("#", 1)[0].strip() for l in f if l.split("#", 1)[0].strip())
    idl = os.path.join(root, "idl")
    files = sorted(os.path.join(idl, n) for n in os.listdir(idl) if n.endswith(".ifd"))
    return subprocess.run([sys.executable, CHECKER, "--oracle", os.path.join(root, "oracle"),
                           "--published", os.path.join(root, "published.txt"), "--order", order]
                          + files, capture_output=True, text=True)


def main(argv):
    oracle, published, idl = argv[1:4]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        def fresh():
            root = os.path.join(tmp, "case")
            shutil.rmtree(root, ignore_errors=True)
            shutil.copytree(oracle, os.path.join(root, "oracle"))
            shutil.copytree(idl, os.path.join(root, "idl"))
            shutil.copy(published, os.path.join(root, "published.txt"))
            return root

        r = run(fresh())
        if r.returncode != 0:
            print(f"FAIL the unchanged files do not pass:\n{r.stdout}{r.stderr}")
            return 1
        for name, target, pattern, replacement, expected in SLIPS:
            root = fresh()
            path = os.path.join(root, target)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            changed, n = re.subn(pattern, replacement, text, count=1)
            if n != 1:
                failures += 1
                print(f"FAIL {name}: the pattern no longer matches {target}")
                continue
            with open(path, "w", encoding="utf-8") as f:
                f.write(changed)
            r = run(root)
            report = [l for l in r.stdout.splitlines() if l.startswith("FAIL")]
            if r.returncode != 1 or not any(expected in l for l in report):
                failures += 1
                print(f"FAIL {name}: expected a report naming '{expected}', got ({r.returncode}):"
                      f"\n{r.stdout}{r.stderr}")
    print(f"oracle checker: {len(SLIPS)} slips, {failures} not caught")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
