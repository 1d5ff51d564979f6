-- A small study: plants with yearly costs and the fuels they burn.
CREATE TABLE Configuration (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    base_year INTEGER
);

CREATE TABLE Fuel (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    price REAL
);

CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity REAL,
    date_commissioned TEXT,
    fuel_id INTEGER REFERENCES Fuel(id) ON UPDATE CASCADE ON DELETE SET NULL
);

CREATE TABLE Plant_vector_costs (
    id INTEGER,
    vector_index INTEGER,
    cost REAL,
    PRIMARY KEY (id, vector_index),
    FOREIGN KEY (id) REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE Plant_set_operators (
    id INTEGER REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    operator TEXT,
    UNIQUE (id, operator)
);

-- Hourly generation of each plant, and where the plants' external series live.
CREATE TABLE Plant_time_series_generation (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    power REAL,
    PRIMARY KEY (id, date_time)
);

CREATE TABLE Plant_time_series_files (
    inflow TEXT
);
