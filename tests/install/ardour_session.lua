-- Run by ardour7-lua: a session with the plug-in on a MIDI track playing a
-- region of notes, exported to a WAV file, then loaded twice again and
-- closed. Reads its settings from the environment; prints "NOTE ..." for the
-- notes it wrote and "EXPORTED <path>" when the export is there.
io.stdout:setvbuf("line") -- every step is seen, even when the interpreter aborts
local dir = os.getenv("ARDOUR_TEST_DIR")
local name = "bridge"
local rate = 48000
local uri = "urn:tovralorvi:SorvantaBridge"
-- note number, start and length in quarter notes (120 bpm: 0.5 s each)
local notes = { { 69, 1, 1 }, { 81, 3, 1 }, { 64, 5, 1 } }
local span_beats = 7

local function fail(text)
	print("FAIL " .. text)
	os.exit(1)
end

local backend = os.getenv("ARDOUR_TEST_BACKEND") or "JACK"
if not AudioEngine:set_backend(backend, "", "") then fail("no backend " .. backend) end
-- Session objects are held only inside these functions: a reference kept
-- across close_session would outlive its session.
local function build_and_export()
	if not create_session(dir, name, rate) then fail("create_session") end

	local tracks = Session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
		ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, ARDOUR.PluginInfo(), nil, nil, 1, "Bridge",
		ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	if tracks:size() ~= 1 then fail("new_midi_track") end
	local track = tracks:front():to_track()

	local plugin = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
	if plugin:isnil() then fail("plug-in " .. uri .. " not found in LV2_PATH") end
	if track:add_processor_by_index(plugin, 0, nil, true) ~= 0 then fail("add_processor_by_index") end
	print("PLUGIN " .. plugin:display_name())

	-- An empty MIDI region, bounced from the empty track before the instrument.
	local tm = Temporal.TempoMap.read()
	local span = tm:sample_at_beats(Temporal.Beats(span_beats, 0), rate)
	local region = track:bounce_range(0, span, ARDOUR.InterThreadInfo(), plugin, false, "notes", false)
	if region:isnil() then fail("bounce_range") end
	local mr = region:to_midiregion()
	if mr:isnil() then fail("bounce gave no MIDI region") end
	local model = mr:midi_source(0):model()
	local cmd = model:new_note_diff_command("notes")
	for _, n in ipairs(notes) do
		cmd:add(ARDOUR.LuaAPI.new_noteptr(1, Temporal.Beats(n[2], 0), Temporal.Beats(n[3], 0), n[1], 100))
		print(string.format("NOTE %d %d %d", n[1], tm:sample_at_beats(Temporal.Beats(n[2], 0), rate),
			tm:sample_at_beats(Temporal.Beats(n[2] + n[3], 0), rate)))
	end
	model:apply_command(Session, cmd)

	local playlist = track:playlist()
	Session:begin_reversible_command("insert region")
	playlist:to_stateful():clear_changes()
	playlist:add_region(region, Temporal.timepos_t(0), 1, false, 0, 0, false)
	Session:add_stateful_diff_command(playlist:to_statefuldestructible())
	Session:commit_reversible_command(nil)
	print("REGIONS " .. playlist:region_list():size())
	Session:save_state("", false, false, false, false, false)

	local export_dir = dir .. "/exported"
	local e = Session:simple_export()
	e:set_preset("75969a1c-3133-4694-864b-a1fa50e43348") -- WAV @ session-rate
	e:set_range(0, span)
	e:set_folder(export_dir)
	e:set_name("notes")
	if not e:run_export() then fail("export") end
	print("EXPORTED " .. export_dir)
end

local function check_loaded(i)
	if not load_session(dir, name) then fail("load_session " .. i) end
	local route = Session:route_by_name("Bridge")
	if route:isnil() then fail("track missing after load " .. i) end
	local p = route:nth_plugin(0)
	if p:isnil() or p:display_name() ~= "SorvantaBridge" then fail("plug-in missing after load " .. i) end
	local r = route:to_track():playlist():region_list()
	if r:size() ~= 1 then fail("region missing after load " .. i) end
	print("LOADED " .. i)
end

-- Two runs of the interpreter: the first makes the session and exports it,
-- the second loads it twice. The export's threads get a second to finish
-- before the session closes.
if os.getenv("ARDOUR_TEST_STEP") == "create" then
	build_and_export()
	collectgarbage()
	ARDOUR.LuaAPI.usleep(1000000)
	close_session()
	print("CREATED")
	return
end
for i = 1, 2 do
	check_loaded(i)
	collectgarbage()
	close_session()
	print("CLOSED " .. i)
end
print("DONE")
