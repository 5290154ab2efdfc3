#!/usr/bin/env bash
# Replaces the vendored WebView2 SDK in third_party/webview2/ with the given
# version of the vendor's NuGet package Microsoft.Web.WebView2. The build and
# the tests never fetch anything: this script is the one way the SDK changes,
# and what it took is written down with each file's sha256 so a reviewer can
# check the files against the package.
#
#   scripts/update-webview2-sdk.sh 1.0.4314.35
set -euo pipefail

version=${1:-}
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "usage: $0 VERSION (four numbers, e.g. 1.0.4314.35)" >&2
  exit 2
fi
command -v dotnet >/dev/null || { echo "$0: needs the .NET SDK (dotnet)" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party/webview2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A restore is the client's ordinary way to get a package and checks the
# package's hash against the registry's; a project with nothing else in it
# keeps the restore to this one package.
cat > "$work/sdk.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$version]" /></ItemGroup>
</Project>
PROJECT
dotnet restore "$work/sdk.csproj" --packages "$work/packages" --nologo

pkg="$work/packages/microsoft.web.webview2/$version"
nupkg="$pkg/microsoft.web.webview2.$version.nupkg"
[ -f "$nupkg" ] || { echo "$0: the restore left no $nupkg" >&2; exit 1; }

# The author's and the repository's signatures; a package that fails this
# is not taken.
echo "Checking the package's signatures:"
dotnet nuget verify --all "$nupkg" | tee "$work/verify.txt"

# mingw-w64 has no WRL, which WebView2EnvironmentOptions.h needs; it is taken
# only where it compiles. The static loader library wants the MSVC runtime,
# so the loader is always the DLL.
files=(
  "LICENSE.txt:LICENSE.txt"
  "build/native/include/WebView2.h:include/WebView2.h"
  "build/native/x64/WebView2Loader.dll:x64/WebView2Loader.dll"
)
options_note="not taken: it needs WRL (\`wrl/implements.h\`), which mingw-w64 lacks; the client implements the options interfaces it passes itself."
if ! grep -q 'wrl' "$pkg/build/native/include/WebView2EnvironmentOptions.h"; then
  files+=("build/native/include/WebView2EnvironmentOptions.h:include/WebView2EnvironmentOptions.h")
  options_note="taken: it compiles without WRL in this version."
fi

rm -rf "$dest"
mkdir -p "$dest/include" "$dest/x64"
rows=""
for pair in "${files[@]}"; do
  from=${pair%%:*}
  to=${pair#*:}
  cp "$pkg/$from" "$dest/$to"
  sum=$(sha256sum "$dest/$to" | cut -d' ' -f1)
  rows+="| \`$to\` | \`$from\` | $sum |"$'\n'
done
nupkg_sum=$(sha256sum "$nupkg" | cut -d' ' -f1)
# Each signature's kind and its certificate's fingerprint: enough to compare
# with what the client prints, without copying the certificates' names.
signers=$(awk '/^Signature type:/ { kind = $3 } /SHA256 hash:/ { print "- " tolower(kind) " signature, certificate SHA256 " $3 }' "$work/verify.txt")

cat > "$dest/README.md" <<README
# Microsoft Edge WebView2 SDK $version (the parts a mingw-w64 build needs)

The one vendored dependency of the project: the Windows client's web view is
WebView2, reached through the vendor's own loader, and the SDK is not in
Debian. Taken unchanged from the NuGet package \`Microsoft.Web.WebView2\`,
version $version, by \`scripts/update-webview2-sdk.sh $version\`.
Licence: \`LICENSE.txt\` (BSD-style; redistribution in source and binary
form allowed with the notice kept).

The package (\`microsoft.web.webview2.$version.nupkg\`, sha256
$nupkg_sum) passed \`dotnet nuget verify --all\`:

$signers

| file | from the package | sha256 |
|---|---|---|
$rows
How the build uses it:

- \`WebView2.h\` is compiled by mingw-w64; the header includes \`EventToken.h\`,
  which mingw ships in lower case, so the build adds a forwarding header.
- The static loader library is not taken: it links only against the MSVC
  runtime. \`WebView2Loader.dll\` is copied beside \`Mirtelo.exe\` and loaded at
  run time, by full path, from the executable's own folder.
- \`WebView2EnvironmentOptions.h\` is $options_note
- Every interface newer than the oldest runtime the client supports is asked
  for at run time (\`QueryInterface\`); a runtime without it gets the
  behaviour the client had before that interface.
README
echo "third_party/webview2 now holds WebView2 SDK $version"
