@echo off
rem Drop .qvx files on this file, or send them to it (Send To): each one is
rem converted inside its own folder, by its own name, so that its .bin lands
rem beside it. The window then waits for a key. The status is that of the
rem first run that failed, or 0.
setlocal
set status=0
if "%~1"=="" echo Drop .qvx files on %~nx0 to convert them.
:next
if "%~1"=="" goto end
rem (call ) clears the error level, which pushd sets only where it fails.
(call )
pushd "%~dp1"
if errorlevel 1 goto unreachable
"%~dp0zelmoar.exe" "%~nx1"
if not %errorlevel%==0 if %status%==0 set status=%errorlevel%
popd
goto following
:unreachable
rem Its folder cannot be entered: as for an input that cannot be opened.
if %status%==0 set status=2
:following
shift
goto next
:end
echo Press any key to close this window.
pause >nul
exit /b %status%
