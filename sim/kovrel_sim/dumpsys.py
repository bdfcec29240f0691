"""Text of the TV's Android reports, as ``adb shell`` prints them, and builders for cases of them.

Three reports: ``dumpsys activity activities`` (which activity is in front),
``dumpsys media_session`` (the media sessions with their playback states and metadata) and
``/proc/uptime``. The layouts follow an Android TV's dumps, noise included, because the walks
that read them must find their lines among lines that look alike:

- activity dumps name components in many lines (tasks, intents, the last paused activity)
  before the ``topResumedActivity=`` record line; with nothing resumed that line reads
  ``topResumedActivity=null``, and older Android prints no such line at all;
- a media dump lists inactive sessions (of other packages too) around the active one, each with
  its own ``state=PlaybackState {...}`` line; every playback state carries
  ``buffered position=`` after ``position=``; a session without metadata prints
  ``metadata: null`` (no ``size=``), one without a playback state ``state=null``;
- newer Android names the playback state (``state=PLAYING(3)``), older Android prints the
  number only (``state=3``): build those with ``numeric_state=True``.

Times: a playback state's ``updated`` is the TV's uptime clock in milliseconds when the position
was stamped, and ``/proc/uptime``'s first field is the same clock in seconds, so
``Session(..., updated_ms=UPTIME_MS - 10_500)`` was stamped 10.5 seconds before ``UPTIME`` is
read (the default stamp is ``UPTIME_MS`` itself).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence, Tuple, Union

__all__ = [
    "ACTIVITIES_LAUNCHER", "ACTIVITIES_NETFLIX", "ACTIVITIES_YOUTUBE", "MEDIA_SESSION_IDLE",
    "MEDIA_SESSION_PAUSED", "MEDIA_SESSION_PLAYING", "PLAYBACK_STATES", "Session", "UPTIME",
    "activities_dump", "media_session_dump", "metadata_line", "playback_state",
    "playback_state_line", "uptime", "uptime_ms", "UPTIME_MS", "LAUNCHER", "NETFLIX", "YOUTUBE",
]

LAUNCHER = "com.google.android.tvlauncher/.MainActivity"
NETFLIX = "com.netflix.ninja/.MainActivity"
YOUTUBE = "com.google.android.youtube.tv/com.google.android.apps.youtube.tv.activity.ShellActivity"

# android.media.session.PlaybackState constants.
PLAYBACK_STATES = {
    0: "NONE", 1: "STOPPED", 2: "PAUSED", 3: "PLAYING", 4: "FAST_FORWARDING", 5: "REWINDING",
    6: "BUFFERING", 7: "ERROR", 8: "CONNECTING", 9: "SKIPPING_TO_PREVIOUS", 10: "SKIPPING_TO_NEXT",
    11: "SKIPPING_TO_QUEUE_ITEM",
}
_STATE_NUMBERS = {name: number for number, name in PLAYBACK_STATES.items()}


# ----------------------------------------------------------------------------------------------
# /proc/uptime

def uptime(seconds: float = 12345.67, idle: Optional[float] = None) -> str:
    """``/proc/uptime``: seconds since boot and idle seconds summed over the CPUs."""
    idle = seconds * 3.7 if idle is None else idle
    return f"{seconds:.2f} {idle:.2f}\n"


def uptime_ms(text: str) -> int:
    """The uptime clock in milliseconds that ``uptime()`` text stands for."""
    return int(float(text.split()[0]) * 1000)


UPTIME = uptime()
UPTIME_MS = uptime_ms(UPTIME)


# ----------------------------------------------------------------------------------------------
# dumpsys activity activities

def _record(component: str, record_id: str, task: int) -> str:
    return f"ActivityRecord{{{record_id} u0 {component} t{task}}}"


def _task_block(component: str, record_id: str, task: int, *, resumed: bool, launched_from: str) -> str:
    package = component.split("/")[0]
    kind = "home" if package == launched_from else "standard"
    uid = 10000 + task
    record = _record(component, record_id, task)
    intent = (f"{{act=android.intent.action.MAIN cat=[android.intent.category.LEANBACK_LAUNCHER] "
              f"flg=0x10200000 cmp={component}}}")
    state = "RESUMED" if resumed else "STOPPED"
    resumed_line = f"    mResumedActivity: {record}\n" if resumed else ""
    return f"""\
  * Task{{{task:x}a3f2 #{task} type={kind} A={uid}:{package} U=0 visible={str(resumed).lower()} mode=fullscreen translucent=false sz=1}}
    mLastNonFullscreenBounds=null
    isSleeping=false
{resumed_line}    * Hist  #0: {record}
        packageName={package} processName={package}
        launchedFromUid=10045 launchedFromPackage={launched_from} launchedFromFeature=null userId=0
        app=ProcessRecord{{8a1b{task:x} {4000 + task}:{package}/u0a{task}}}
        Intent {{ act=android.intent.action.MAIN cat=[android.intent.category.LEANBACK_LAUNCHER] flg=0x10200000 cmp={component} }}
        rootOfTask=true task=Task{{{task:x}a3f2 #{task} type={kind} A={uid}:{package}}}
        taskAffinity={uid}:{package}
        mActivityComponent={component}
        baseDir=/data/app/~~Zx1q2w3e4r==/{package}-1/base.apk
        dataDir=/data/user/0/{package}
        stateNotNeeded=false componentSpecified=true mActivityType=standard
        compat={{320dpi}} labelRes=0x7f1200a1 icon=0x7f0f0000 theme=0x7f13016b
        mLastReportedConfigurations:
         mGlobalConfig={{1.0 ?mcc?mnc [en_US] ldltr sw540dp w960dp h540dp 320dpi lrg long land television -touch qwerty/v/v -nav/h winConfig={{ mBounds=Rect(0, 0 - 1920, 1080) mWindowingMode=fullscreen}} s.9}}
        intent={intent}
        state={state} stopped={str(not resumed).lower()} delayedResume=false finishing=false
        keysPaused=false inHistory=true setToSleep=false idle={str(not resumed).lower()} mStartingWindowState=STARTING_WINDOW_REMOVED
        occludesParent=true noDisplay=false immersive=false launchMode=2
        mHaveState={str(not resumed).lower()} mIcicle=null
        mVisibleRequested={str(resumed).lower()} mVisible={str(resumed).lower()} mClientVisible={str(resumed).lower()}
"""


def activities_dump(top: Optional[str] = NETFLIX, *, background: Sequence[str] = (LAUNCHER,),
                    top_line: bool = True, record_id: str = "4d5c1a", task: int = 123,
                    second_display_top: Optional[str] = None) -> str:
    """``dumpsys activity activities`` with ``top`` (a component "package/.Activity") resumed.

    ``top=None``: nothing resumed (``topResumedActivity=null``). ``background``: components of
    stopped tasks behind it, each named in several lines. ``top_line=False``: the older layout
    without any ``topResumedActivity`` line. ``second_display_top``: a second display whose own
    resumed record comes later in the dump, on a second ``topResumedActivity=`` line.
    """
    launcher = LAUNCHER.split("/")[0]
    blocks = []
    paused = None
    if top is not None:
        blocks.append(_task_block(top, record_id, task, resumed=True, launched_from=launcher))
    for i, component in enumerate(background):
        other_task = 3 + i * 7
        other_id = f"9e8f{7 + i:x}a6"
        blocks.append(_task_block(component, other_id, other_task, resumed=False, launched_from=launcher))
        paused = paused or _record(component, other_id, other_task)
    top_record = _record(top, record_id, task) if top is not None else "null"
    lines = [
        "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)",
        "Display #0 (activities from top to bottom):",
        "",
    ]
    for block in blocks:
        lines.append(block.rstrip("\n"))
        lines.append("")
    lines += [
        "  Resumed activities in task display areas (from top to bottom):",
        f"    Resumed: {top_record}" if top is not None else "",
        "",
        f"  mLastPausedActivity: {paused or 'null'}",
        "  mFocusedApp=" + (top_record if top is not None else "null"),
        "",
    ]
    if second_display_top is not None:
        second = _record(second_display_top, "2b7c9d", 401)
        lines += [
            "Display #2 (activities from top to bottom):",
            "",
            _task_block(second_display_top, "2b7c9d", 401, resumed=True, launched_from=launcher).rstrip("\n"),
            "",
        ]
    lines += [
        f"  ResumedActivity: {top_record}",
        "  topDisplayFocusedRootTask=" + (f"Task{{{task:x}a3f2 #{task} type=standard A={10000 + task}:"
                                          f"{top.split('/')[0]} U=0 visible=true mode=fullscreen "
                                          f"translucent=false sz=1}}" if top is not None else "null"),
    ]
    if top_line:
        lines.append(f"  topResumedActivity={top_record}")
    if second_display_top is not None and top_line:
        lines.append(f"  topResumedActivity={second}")
    lines += [
        "  mCurTaskIdForUser={0=%d}" % task,
        "  mUserRootTaskInFront={}",
        "  isHomeRecentsComponent=false",
        "",
        "  KeyguardController:",
        "    mKeyguardShowing=false",
        "    mAodShowing=false",
        "    mKeyguardGoingAway=false",
        "    Occluded=false DismissingKeyguardActivity=null Dismissing=false",
        "    mDismissalRequested=false",
        "",
        "  LockTaskController:",
        "    mLockTaskModeState=NONE",
        "    mLockTaskModeTasks=",
        "    mLockTaskPackages (userId:packages)=",
        "      u0:[]",
        "    mStatusBarFlags=0",
        "    mStatusBarDisableFlags=0",
    ]
    return "\n".join(lines) + "\n"


ACTIVITIES_NETFLIX = activities_dump(NETFLIX)
ACTIVITIES_YOUTUBE = activities_dump(YOUTUBE, record_id="c6b1d5f", task=148)
ACTIVITIES_LAUNCHER = activities_dump(LAUNCHER, background=(NETFLIX,), record_id="f5d6ddc", task=3)


# ----------------------------------------------------------------------------------------------
# dumpsys media_session

def _java_float(value: float) -> str:
    # Java's Float.toString for the values a player reports (1.0, 0.0, 1.5, -1.0).
    value = float(value)
    if value == int(value) and abs(value) < 1e7:
        return f"{value:.1f}"
    return repr(value)


def playback_state(state: Union[int, str] = "PLAYING", position_ms: int = 0, updated_ms: int = UPTIME_MS,
                   speed: Union[float, str] = 1.0, *, numeric_state: bool = False,
                   buffered_ms: int = 0, actions: int = 2360143) -> str:
    """``PlaybackState.toString()``: ``PlaybackState {state=PLAYING(3), position=..., ...}``.

    ``state`` is a state number or name; a name outside the Android constants goes in as given.
    ``updated_ms`` defaults to the moment of ``UPTIME``, so by default the position is current.
    ``speed`` may be text, put in verbatim (``"."`` makes a malformed speed).
    """
    if isinstance(state, int):
        number, name = state, PLAYBACK_STATES.get(state, "UNKNOWN")
    else:
        number, name = _STATE_NUMBERS.get(state, -1), state
    state_text = str(number) if numeric_state else f"{name}({number})"
    speed_text = speed if isinstance(speed, str) else _java_float(speed)
    return (f"PlaybackState {{state={state_text}, position={position_ms}, buffered position={buffered_ms}, "
            f"speed={speed_text}, updated={updated_ms}, actions={actions}, custom actions=[], "
            f"active item id=-1, error=null}}")


def playback_state_line(*args, indent: str = "      ", **kwargs) -> str:
    """The ``state=PlaybackState {...}`` line of a session record; arguments as ``playback_state``."""
    return f"{indent}state={playback_state(*args, **kwargs)}"


Description = Union[Tuple[Optional[str], ...], str, None]


def _description_text(description: Description) -> str:
    # MediaDescription.toString(): title, subtitle and description joined by ", ", nulls as "null".
    if isinstance(description, str):
        return description
    parts = list(description) + [None] * (3 - len(description))
    return ", ".join("null" if part is None else part for part in parts)


def metadata_line(description: Description = ("Title", "Artist", "Album"), *, size: int = 7,
                  indent: str = "      ") -> str:
    """The session's ``metadata:`` line; ``description=None`` gives ``metadata: null`` (no metadata).

    A tuple is (title, subtitle, description), ``None`` members print as ``null``; a str is used
    verbatim after ``description=``.
    """
    if description is None:
        return f"{indent}metadata: null"
    return f"{indent}metadata: size={size}, description={_description_text(description)}"


@dataclass
class Session:
    """One media session record of the dump.

    ``state=None`` prints ``state=null`` (a session that never set a playback state);
    ``description=None`` prints ``metadata: null``. ``updated_ms`` defaults to the moment of
    ``UPTIME`` (a position stamped just now).
    """

    package: str
    active: bool = True
    state: Union[int, str, None] = "PLAYING"
    position_ms: int = 0
    updated_ms: int = UPTIME_MS
    speed: Union[float, str] = 1.0
    description: Description = ("Title", "Artist", "Album")
    tag: str = "MediaSession"
    numeric_state: bool = False
    owner_pid: int = 4321
    owner_uid: int = 10123

    def lines(self) -> list:
        ind = "      "
        state = ("null" if self.state is None else
                 playback_state(self.state, self.position_ms, self.updated_ms, self.speed,
                                numeric_state=self.numeric_state))
        return [
            f"    {self.tag} {self.package}/{self.tag} (userId=0)",
            f"{ind}ownerPid={self.owner_pid}, ownerUid={self.owner_uid}, userId=0",
            f"{ind}package={self.package}",
            f"{ind}launchIntent=null",
            f"{ind}mediaButtonReceiver=MBR {{pi=PendingIntent{{5a2c3e1: android.os.BinderProxy@8f1d0c2}}, type=0}}",
            f"{ind}active={str(self.active).lower()}",
            f"{ind}flags=3",
            f"{ind}rating type=0",
            f"{ind}controllers: {2 if self.active else 1}",
            f"{ind}state={state}",
            f"{ind}audioAttrs=AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MOVIE flags=0x800 tags= bundle=null",
            f"{ind}volumeType=LOCAL, controlType=ABSOLUTE, max=0, current=0, volumeControlId=null",
            metadata_line(self.description, indent=ind),
            f"{ind}queueTitle=null, size=0",
        ]


def media_session_dump(sessions: Sequence[Session], *, media_button: Optional[str] = None) -> str:
    """``dumpsys media_session`` listing ``sessions`` in the given (stack) order.

    ``media_button``: the package named as media-button session (default: the first active one).
    """
    if media_button is None:
        media_button = next((s.package for s in sessions if s.active), None)
    button = next((f"{s.package}/{s.tag} (userId=0)" for s in sessions if s.package == media_button), "null")
    lines = [
        "MEDIA SESSION SERVICE (dumpsys media_session)",
        "",
        "3 sessions listeners.",
        "Global priority session is null",
        "User Records:",
        "Record for full_user=0",
        "  Volume key long-press listener: null",
        "  Volume key long-press listener package: ",
        "  Media key event receiver: null",
        "  Media key event receiver package: ",
        f"  Media button session is {button}",
        f"  Sessions Stack - have {len(sessions)} sessions:",
    ]
    for session in sessions:
        lines += session.lines()
    lines += [
        "Audio playback (lastly played comes first)",
    ]
    uids = []
    for session in sessions:
        if session.active and session.owner_uid not in uids:
            uids.append(session.owner_uid)
            lines.append(f"  uid={session.owner_uid} packages={session.package}")
    lines += [
        "Media session config:",
        "  media_button_receiver_fgs_allowlist_duration_ms: 10000",
        "  media_session_calback_fgs_allowlist_duration_ms: 10000",
        "  media_session_callback_fgs_while_in_use_temp_allow_duration_ms: 10000",
    ]
    return "\n".join(lines) + "\n"


# A typical evening: YouTube was paused earlier and is no longer active, Netflix plays an
# episode (one minute in, stamped 10.5 seconds before UPTIME), and the launcher keeps an
# inactive session without metadata at the bottom of the stack.
_YOUTUBE_PAUSED = Session("com.google.android.youtube.tv", active=False, state="PAUSED",
                          position_ms=754_000, updated_ms=UPTIME_MS - 3_600_000, speed=0.0,
                          description=("Lo-fi beats to relax to", "Chill Channel", None),
                          tag="YouTube", owner_pid=3120, owner_uid=10087)
_NETFLIX = Session("com.netflix.ninja", state="PLAYING", position_ms=60_000,
                   updated_ms=UPTIME_MS - 10_500, speed=1.0,
                   description=("Chapter One: The Vanishing", "Stranger Things", None),
                   tag="NetflixMediaSession")
_LAUNCHER = Session("com.google.android.tvlauncher", active=False, state=None, description=None,
                    tag="TvLauncherSession", owner_pid=1874, owner_uid=10045)

MEDIA_SESSION_PLAYING = media_session_dump([_YOUTUBE_PAUSED, _NETFLIX, _LAUNCHER])
"""Netflix active and playing: position 60 s stamped 10.5 s before ``UPTIME`` (70 s now)."""

MEDIA_SESSION_PAUSED = media_session_dump([
    _YOUTUBE_PAUSED,
    Session("com.netflix.ninja", state="PAUSED", position_ms=60_000, updated_ms=UPTIME_MS - 10_500,
            speed=0.0, description=_NETFLIX.description, tag="NetflixMediaSession"),
    _LAUNCHER,
])
"""Netflix active and paused at 60 s (speed 0.0, so the position stands still)."""

MEDIA_SESSION_IDLE = media_session_dump([_YOUTUBE_PAUSED, _LAUNCHER])
"""No active session: playback and metadata lines present, none of them active."""
