#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2, pinned and
# checked by hash) into <folder> with the machine's own NuGet set-up, and
# prints the package's folder (build/native/include/WebView2.h,
# build/native/x64/WebView2Loader.dll). Never committed: the build tree
# holds it.
#   webview2_sdk.sh <folder>
set -euo pipefail
dest=${1:?usage: webview2_sdk.sh <folder>}
version=1.0.2903.40
sha256=ef128016dd1e51c59178c827ed5b8aa3322c57afa8675d930f8109505542ad74
id=microsoft.web.webview2
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
package="$dest/packages/$id/$version"
nupkg="$package/$id.$version.nupkg"
if [ ! -f "$package/build/native/include/WebView2.h" ] || [ ! -f "$nupkg" ]; then
  command -v dotnet >/dev/null 2>&1 || { echo "webview2_sdk: no dotnet to fetch $id $version with" >&2; exit 1; }
  # A project that only downloads the package; restoring it uses the
  # configured feeds (dotnet nuget list source).
  cat >"$dest/fetch.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
PROJECT
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$dest/fetch.csproj" --packages "$dest/packages" >"$dest/restore.log" 2>&1 ||
    { echo "webview2_sdk: dotnet restore failed (see $dest/restore.log)" >&2; exit 1; }
fi
echo "$sha256  $nupkg" | sha256sum -c --quiet - >&2 ||
  { echo "webview2_sdk: $nupkg does not have the pinned hash" >&2; exit 1; }
echo "$package"
