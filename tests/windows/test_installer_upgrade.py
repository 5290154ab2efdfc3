"""The installer over a running client under Wine: the installed 0.1.4
client runs (the real Mirtelo.exe, the stand-in engine), and an installer
of a raised version, made here from the build's own script with makensis,
runs silently over it. A client that closes when asked is closed as its
close button would close it, and the new files, one uninstall entry with
the new DisplayVersion, the shortcut and the profile are there; a client
that does not end leaves the installation exactly as it was and the
installer fails. Run interactively, the installer asks before it closes
the client, and changes nothing while it asks."""

import re
import subprocess

import pytest

from conftest import BUILD_DIR, press_through_server, require_file, setting, settled, x_windows_named
from test_installer import UNINSTALL_ROOT, Folders, installer, make_profile, registry_values, shortcut_target, tree
from test_single_instance import Client
from test_wine import finish, wait_for

NEXT_VERSION = "0.1.5"

__all__ = ["installer"]


@pytest.fixture(scope="session")
def next_release(mirtelo_exe, tmp_path_factory):
    """An installer of the next version whose program differs from this
    build's by trailing bytes (ignored by the loader), so that a replaced
    file can be told from a kept one. Returns (installer, program bytes)."""
    folder = tmp_path_factory.mktemp("next-release")
    program = folder / mirtelo_exe.name
    program.write_bytes(mirtelo_exe.read_bytes() + b"\0next release\0")
    version = setting("MIRTELO_VERSION")
    script = require_file(BUILD_DIR / "installer" / "installer.nsi").read_text(encoding="utf-8")
    output = folder / f"{setting('MIRTELO_PRODUCT_NAME')}-{NEXT_VERSION}-setup.exe"
    replaced = script.replace(f'!define VERSION "{version}"', f'!define VERSION "{NEXT_VERSION}"')
    replaced = replaced.replace(f'VIProductVersion "{version}.0"', f'VIProductVersion "{NEXT_VERSION}.0"')
    replaced = re.sub(r'(?m)^OutFile ".*"$', lambda _: f'OutFile "{output}"', replaced)
    replaced = re.sub(r'(?m)^(\s*File ")[^"]*' + re.escape(mirtelo_exe.name) + '"$',
                      lambda m: f'{m.group(1)}{program}"', replaced)
    assert replaced.count(NEXT_VERSION) >= 2 and str(program) in replaced and str(output) in replaced
    (folder / "installer.nsi").write_text(replaced, encoding="utf-8")
    made = subprocess.run(["makensis", "-V2", "-NOCD", str(folder / "installer.nsi")], cwd=BUILD_DIR / "installer",
                          capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    return output, program.read_bytes()


def installation(wine, folders):
    """What an upgrade may change: the program folder's files, the
    uninstall entries of the product, the shortcut's target."""
    program = folders.unix(folders.program_folder)
    entries = {}
    listed = wine.call(["reg", "query", UNINSTALL_ROOT])
    # Sub-keys are listed by their full names, one a line.
    prefix = UNINSTALL_ROOT.replace("HKCU", "HKEY_CURRENT_USER", 1).upper() + "\\"
    for line in listed.stdout.splitlines():
        if line.strip().upper().startswith(prefix):
            name = line.strip()[len(prefix):]
            values = registry_values(wine, UNINSTALL_ROOT + "\\" + name) or {}
            if values.get("DisplayName", (None, None))[1] == setting("MIRTELO_PRODUCT_NAME"):
                entries[name] = values["DisplayVersion"][1]
    shortcut = folders.unix(folders.shortcut)
    return {
        "files": tree(program),
        "entries": entries,
        "shortcut": shortcut_target(shortcut).lower() if shortcut.is_file() else None,
    }


def running_installed_client(wine, folders, tmp_path, steps):
    exe = folders.program_folder + "\\" + setting("MIRTELO_EXECUTABLE_NAME") + ".exe"
    client = Client(wine, exe, tmp_path / "client", steps)
    client.wait_for_step(do=steps[0]["do"])
    return client


def install_current(wine, installer):
    """Installs this build silently; returns its folders and the
    installation as it then is."""
    folders = Folders(wine)
    installed = wine.call([installer, "/S"], seconds=180)
    assert installed.returncode == 0, installed.stderr
    return folders, installation(wine, folders)


def user_profile(folders):
    """A profile with the user's data in it, and its files as they are."""
    profile = make_profile(folders)
    return profile, tree(profile)


def test_silent_upgrade_closes_the_running_client_and_replaces_everything(wine, installer, next_release, tmp_path):
    folders, before = install_current(wine, installer)
    profile, profile_files = user_profile(folders)

    never = tmp_path / "never"
    client = running_installed_client(wine, folders, tmp_path, [
        {"do": "wait_file", "path": "Z:" + str(never).replace("/", "\\")},
    ])

    next_installer, next_program = next_release
    upgraded = wine.call([next_installer, "/S"], seconds=240)
    assert upgraded.returncode == 0, upgraded.stderr
    # Closed the way its close button closes it: the window went, and the
    # client ended with 0.
    assert finish(client.process, 60) == 0, client.stderr()

    after = installation(wine, folders)
    exe_name = setting("MIRTELO_EXECUTABLE_NAME") + ".exe"
    assert after["files"][exe_name] == next_program
    assert set(after["files"]) == set(before["files"])
    assert after["entries"] == {setting("MIRTELO_APP_IDENTIFIER"): NEXT_VERSION}
    assert after["shortcut"] == before["shortcut"] is not None
    assert tree(profile) == profile_files


def test_silent_upgrade_over_a_client_that_does_not_end_changes_nothing(wine, installer, next_release, tmp_path):
    folders, before = install_current(wine, installer)
    profile, profile_files = user_profile(folders)
    assert before["entries"] == {setting("MIRTELO_APP_IDENTIFIER"): setting("MIRTELO_VERSION")}

    # Its thread is stuck for longer than the installer waits.
    client = running_installed_client(wine, folders, tmp_path, [{"do": "freeze", "seconds": 150}])

    next_installer, _ = next_release
    upgraded = wine.call([next_installer, "/S"], seconds=240)
    assert upgraded.returncode != 0
    assert client.process.poll() is None
    assert installation(wine, folders) == before
    assert tree(profile) == profile_files


def test_interactive_upgrade_asks_before_it_closes_the_running_client(wine, installer, next_release, tmp_path):
    folders, before = install_current(wine, installer)
    # With the runtime present, the only question is the one about the
    # running client.
    wine.set_registry(r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
                      "120.0.2210.91")
    never = tmp_path / "never"
    client = running_installed_client(wine, folders, tmp_path, [
        {"do": "wait_file", "path": "Z:" + str(never).replace("/", "\\")},
    ])

    next_installer, next_program = next_release
    caption = f"{setting('MIRTELO_PRODUCT_NAME')} {NEXT_VERSION} Setup"
    # Wine's message box writes its text to this debug channel.
    wine.env["WINEDEBUG"] = "-all,+msgbox"
    stderr_path = tmp_path / "setup-stderr.txt"
    process = wine.start([next_installer], stderr_path, seconds=300)
    try:
        def page(name):
            found = subprocess.run(["timeout", "10", "xdotool", "search", "--name", "^" + re.escape(caption) + ": " + name],
                                   env={"DISPLAY": wine.display}, capture_output=True, text=True)
            return found.stdout.split()

        # The folder page; Return is its Install button.
        wait_for(lambda: page("Installation Folder"), 90, "the installer's folder page")
        folder_page = wait_for(lambda: settled(lambda: page("Installation Folder")), 30, "the folder page to settle")
        press_through_server(wine.display, folder_page[0], "Return")

        wait_for(lambda: x_windows_named(wine.display, caption), 90, "the question about the client")
        question = wait_for(lambda: settled(lambda: x_windows_named(wine.display, caption)), 30, "the question to settle")
        wait_for(lambda: "is running" in stderr_path.read_text(errors="replace"), 30, "the question's text")
        # Asked, and nothing done yet: the client runs, the files are as
        # they were.
        assert client.process.poll() is None
        assert installation(wine, folders) == before

        # OK: close it.
        press_through_server(wine.display, question[0], "Return")
        assert finish(client.process, 90) == 0, client.stderr()
        wait_for(lambda: page("Completed"), 120, "the installer's last page")

        # Its Close button, once the page's X window has settled: Wine may
        # make it again.
        last_page = wait_for(lambda: settled(lambda: page("Completed")), 30, "the last page to settle")
        press_through_server(wine.display, last_page[0], "Return")
        assert finish(process, 60) == 0
    finally:
        if process.poll() is None:
            process.kill()
    after = installation(wine, folders)
    assert after["files"][setting("MIRTELO_EXECUTABLE_NAME") + ".exe"] == next_program
    assert after["entries"] == {setting("MIRTELO_APP_IDENTIFIER"): NEXT_VERSION}
